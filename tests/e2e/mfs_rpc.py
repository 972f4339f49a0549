"""The IPFS daemon's MFS read and written directly through its RPC API, so that the tests check
what the store holds, not what the server says it holds."""
import json
import urllib.error
import urllib.parse
import urllib.request
import uuid


def call(api, command, body=None, **query):
    """POSTs /api/v0/<command>; a list value repeats its key (arg=SRC&arg=DST)."""
    pairs = [(key, item) for key, value in query.items()
             for item in (value if isinstance(value, list) else [value])]
    url = f"http://{api}/api/v0/{command}?{urllib.parse.urlencode(pairs)}"
    headers = {}
    data = b""
    if body is not None:
        boundary = uuid.uuid4().hex
        headers["Content-Type"] = f"multipart/form-data; boundary={boundary}"
        data = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n").encode() + body + \
            f"\r\n--{boundary}--\r\n".encode()
    request = urllib.request.Request(url, data=data, headers=headers, method="POST")
    with urllib.request.urlopen(request, timeout=60) as answer:
        return answer.read()


def write(api, path, data):
    call(api, "files/write", body=data, arg=path, create="true", parents="true", truncate="true")


def mkdir(api, path):
    call(api, "files/mkdir", arg=path, parents="true")


def touch(api, path, mtime):
    call(api, "files/touch", arg=path, mtime=str(mtime))


def read(api, path):
    return call(api, "files/read", arg=path)


def stat(api, path):
    """The daemon's stat object, or None for a missing path."""
    try:
        return json.loads(call(api, "files/stat", arg=path))
    except urllib.error.HTTPError as error:
        if b"does not exist" in error.read():
            return None
        raise


def ls(api, path):
    """{name: entry} of the folder's entries."""
    entries = json.loads(call(api, "files/ls", arg=path, long="true")).get("Entries") or []
    return {entry["Name"]: entry for entry in entries}


def tree(api, path="/"):
    """Every path below `path` (itself excluded), folders ending in "/"."""
    found = []
    for name, entry in ls(api, path).items():
        child = path.rstrip("/") + "/" + name
        if entry["Type"] == 1:
            found.append(child + "/")
            found.extend(tree(api, child))
        else:
            found.append(child)
    return found
