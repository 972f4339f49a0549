"""Random hostile input for the file mode, drawn from one seeded random.Random so that a run
replays: shell lines from a grammar of the interpreter's syntax (odd names, huge words, deep
nesting, every kind of expansion and redirection) and SFTP packets (valid framing with random
fields, cut-off bodies, and garbage).

Everything the input names lies below PLAY, the folder it may wreck: names never start with "/"
or "~", never hold a ".." segment, `cd` only takes literal names, and no variable that holds a
path outside (HOME, PWD, OLDPWD) is ever expanded (nor is `cd -`). So whatever else the server does, the files
beside PLAY must stay as they were."""
import struct

PLAY = "/play"

# ---- names and words ----

ODD_NAMES = [
    "a", "b", "dir", "f.txt", ".hidden", "-rf", "--", "-", "sp ace", "tab\tname", "new\nline",
    "ü-名前", "\u202ertl", "a*b", "q?", "[x]", "{a,b}", "semi;colon", "pipe|x", "amp&", "dollar$x",
    "back\\slash", "quote'one", 'dq"two', "a/b", "a//b/", "./c", "x" * 255, "y" * 300,
    "trailing ", "...", ".saved", ".x.saved-1", "\x01ctl", "%s%n%999999999d",
]
VARIABLES = ["a", "b", "x", "_v", "IFS", "n1", "long" * 20]
BUILTINS = ["echo", "printf", "cat", "ls", "cp", "mv", "rm", "mkdir", "rmdir", "touch", "test",
            "[", "true", "false", ":", "pwd", "find", "grep", "sed", "wc", "tr", "base64", "dd",
            "stat", "chmod", "ln", "readlink", "export", "unset", "set", "shift", "eval", "sh",
            "command", "env", "xargs", "mktemp", "read", "type", "local", "return", "break",
            "continue", ".", "nosuchcommand", "printf", "echo", "echo", "cat"]
OPTIONS = ["-r", "-rf", "-f", "-p", "-l", "-la", "-d", "-n", "-e", "-c", "-s", "-name", "-type",
           "-exec", "-print0", "-delete", "-R", "-h", "-e", "-z", "-0", "--help", "-999999999999"]
FORMATS = ["%s", "%d", "%b", "%q", "%c", "%*d", "%.*s", "%99999d", "%n", "%", "\\0", "\\777",
           "%-+ #0123.456s", "%x%o%u%i"]


def odd_name(rng):
    name = rng.choice(ODD_NAMES)
    if rng.random() < 0.2:
        name += str(rng.randrange(100))
    return name


def quoted(rng, text):
    kind = rng.randrange(4)
    if kind == 0:
        return "'" + text.replace("'", "'\\''") + "'"
    if kind == 1:
        escaped = "".join("\\" + c if c in '"\\$`' else c for c in text)
        return '"' + escaped + '"'
    if kind == 2:
        return "".join("\\" + c if not c.isalnum() else c for c in text)
    return "$'" + "".join(f"\\x{ord(c):02x}" if ord(c) < 128 else c for c in text) + "'"


class Grammar:
    """Shell text from rng, nested no deeper than max_depth, of about `size` parts a line (the
    deep and huge cases come from hostile_line's own forms)."""

    def __init__(self, rng, max_depth=5, size=60):
        self.rng = rng
        self.max_depth = max_depth
        self.size = size
        self.left = size

    def deeper(self, depth):
        """Whether a part may nest one more level: within the depth and the line's size."""
        self.left -= 1
        return depth < self.max_depth and self.left > 0

    def word(self, depth=0):
        rng = self.rng
        roll = rng.random()
        if roll < 0.30:
            return quoted(rng, odd_name(rng))
        if roll < 0.40:
            return rng.choice(OPTIONS)
        if roll < 0.50:
            return self.expansion(depth)
        if roll < 0.57:
            return rng.choice(["*", "?", "*/*", ".*", "[a-", "[!x]*", "{a,b}c", "a\\*", "**"])
        if roll < 0.62 and depth == 0:  # huge words only at the top: quoting nests them
            return rng.choice(["x", "'y'", "z\\ "]) * rng.choice([1000, 20000, 100000])
        if roll < 0.68:
            return quoted(rng, rng.choice(FORMATS))
        if roll < 0.72:
            return rng.choice(["''", '""', "$''", "\\", "\\\\", "#comment", "=", "a=b"])
        if roll < 0.76:
            return str(rng.choice([0, 1, -1, 255, 256, 2**31, 2**63, 2**64, 10**30]))
        return quoted(rng, odd_name(rng)) if rng.random() < 0.5 else "name" + str(rng.randrange(9))

    def expansion(self, depth):
        rng = self.rng
        var = rng.choice(VARIABLES)
        forms = [f"${var}", f"${{{var}}}", f"${{{var}:-{self.flat_word()}}}", f"${{#{var}}}",
                 f"${{{var}%{self.flat_word()}}}", f"${{{var}##*}}", f"${{{var}:={self.flat_word()}}}",
                 f"${{{var}:?}}", "$?", "$#", "$@", "$*", "$$", "$!", "$0", "$-", "${10}", "$9",
                 "$((1+2*3))", "$((1/0))", "$((2**64))", f"$(({var}+1))", "${", "$(", "`"]
        if self.deeper(depth):
            forms += [f"$({self.line(depth + 1)})", f"\"$({self.line(depth + 1)})\"",
                      f"`{self.simple(depth + 1)}`"]
        return rng.choice(forms)

    def flat_word(self):
        return quoted(self.rng, odd_name(self.rng))

    def redirection(self):
        rng = self.rng
        target = quoted(rng, odd_name(rng))
        return rng.choice([f">{target}", f">>{target}", f"<{target}", f"2>{target}", "2>&1",
                           ">&2", "3>&-", f"9>{target}", ">&99", "<&-", f"<>{target}",
                           "2>/dev/null", ">/dev/null", "</dev/null", f">|{target}"])

    def simple(self, depth=0):
        rng = self.rng
        if rng.random() < 0.08:
            return "cd " + quoted(rng, rng.choice([PLAY, ".", "a", "dir", "sp ace", "a/b", "ü-名前"]))
        parts = []
        if rng.random() < 0.15:
            parts.append(f"{rng.choice(VARIABLES[:4])}={self.word(depth)}")
        parts.append(rng.choice(BUILTINS))
        for _ in range(rng.choice([0, 1, 1, 2, 2, 3, 5, 40])):
            self.left -= 1
            parts.append(self.word(depth if self.left > 0 else self.max_depth))
        for _ in range(rng.choice([0, 0, 0, 1, 2])):
            parts.append(self.redirection())
        return " ".join(parts)

    def compound(self, depth):
        rng = self.rng
        inner = self.line(depth + 1)
        word = self.word(depth + 1)
        return rng.choice([
            f"( {inner} )", f"{{ {inner}; }}", f"if {inner}; then {self.line(depth + 1)}; fi",
            f"if {inner}; then :; elif false; then :; else {self.line(depth + 1)}; fi",
            f"for v in {word} {self.word(depth + 1)}; do {inner}; done",
            f"while false; do {inner}; done", f"until true; do {inner}; done",
            f"case {word} in a|b) {inner};; *) :;; esac",
            f"f() {{ {inner}; }}; f {word}", "f() { f; }; f", "g() { g | g; }; g",
            f"! {inner}", f"{inner} &",
        ] + ([f"sh -c {quoted(rng, inner)}", f"eval {quoted(rng, inner)}"] if len(inner) < 2000
             else []))

    def pipeline(self, depth):
        stages = [self.compound(depth) if self.rng.random() < 0.3 and self.deeper(depth)
                  else self.simple(depth) for _ in range(self.rng.choice([1, 1, 1, 2, 3, 8]))]
        return " | ".join(stages)

    def line(self, depth=0):
        rng = self.rng
        text = self.pipeline(depth)
        for _ in range(rng.choice([0, 0, 1, 2])):
            text += rng.choice([" && ", " || ", "; ", " & "]) + self.pipeline(depth)
        return text

    def hostile_line(self):
        """One line to send: mostly grammatical, some deeply nested, unbalanced or with odd
        bytes, a few with a here-document."""
        rng = self.rng
        self.left = self.size
        roll = rng.random()
        if roll < 0.08:
            n = rng.choice([50, 200, 1000, 5000])
            return rng.choice(["(" * n + "echo" + ")" * n, "$(" * n + "echo" + ")" * n,
                               "{ " * n + "echo; " + "} " * n, "if true; then " * n + ":" + "; fi" * n,
                               "echo " + "$(" * n, "echo " + "'" * (2 * n + 1), "((" * n])
        if roll < 0.14:
            line = self.line()
            cut = rng.randrange(len(line) + 1)
            return line[:cut]  # unbalanced: the shell waits for the rest, or refuses
        if roll < 0.18:
            return f"cat <<EOF\n{self.word()}\n$({self.simple()})\nEOF"
        if roll < 0.22:
            line = self.line()
            at = rng.randrange(len(line) + 1)
            return line[:at] + rng.choice(["\x01", "\x07", "\x08", "\x1b[A", "\x7f", "\t", "\x00",
                                           "\x1b[200~", "\xff"]) + line[at:]
        if roll < 0.30:
            return rng.choice(BOUNDED_SURFACES)
        return self.line()


# The surfaces that bounds hold: links that climb back into the folders above them (only as far
# as PLAY), the walks over them, lock links and /tmp names past a file system's lengths, named
# pipes, pipelines of many stages and far seeks.
BOUNDED_SURFACES = [
    "mkdir -p loop/in; ln -s .. loop/in/up; ln -s ../.. loop/in/top; ln -s . loop/self",
    "grep -R x loop", "grep -rl x .", "find -L loop", "find -H loop -name x", "find -L . -type d",
    "find -L loop -exec cat {} +", "grep -R -c x loop | wc -l",
    "ln -s user@host.1:1 .#" + "x" * 300, "ln -s " + "y" * 5000 + " .#lock",
    "ln -s user@host.1:1 .#a; ln -s user@host.1:1 .#a; readlink .#a; rm .#a",
    "touch /tmp/" + "z" * 300, "echo x >/tmp/" + "n" * 256, "mkdir -p /tmp/" + "d/" * 2100,
    "mkfifo /tmp/soakpipe; rm /tmp/soakpipe",
    " | ".join(["sleep 0.01"] * 70), "sleep 0.2 | cat | cat", "sleep 5 | sleep 5 | echo x",
    "dd if=/dev/null of=far bs=1048576 seek=100000", "seq 1 100 >/tmp/s; cat /tmp/s | wc -l",
]


# ---- SFTP packets (version 3) ----

INIT, OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT, OPENDIR, READDIR, REMOVE, \
    MKDIR, RMDIR, REALPATH, STAT, RENAME, READLINK, SYMLINK = (
        1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20)
EXTENDED = 200
EXTENSIONS = ["posix-rename@openssh.com", "statvfs@openssh.com", "fstatvfs@openssh.com",
              "fsync@openssh.com", "hardlink@openssh.com", "limits@openssh.com", "", "x" * 5000]
# Sizes and offsets: small ones, and ones past the largest file (4 GiB) that must be refused at
# once; nothing in between, which a server rightly streams for minutes.
SIZES = [0, 1, 7, 4096, 65537, (4 << 30) + 1, 2**63, 2**64 - 1]


def u32(n):
    return struct.pack(">I", n & 0xFFFFFFFF)


def u64(n):
    return struct.pack(">Q", n & 0xFFFFFFFFFFFFFFFF)


def sstring(data):
    return u32(len(data)) + data


class Packets:
    """SFTP packets from rng; handles the server gave out are offered back as often as random
    ones."""

    def __init__(self, rng):
        self.rng = rng
        self.handles = []

    def path(self):
        rng = self.rng
        if rng.random() < 0.1:
            return rng.choice([PLAY, PLAY + "/", PLAY + "/.", PLAY + "//x", PLAY + "/\0x"]).encode()
        return (PLAY + "/" + odd_name(rng)).encode()

    def handle(self):
        rng = self.rng
        if self.handles and rng.random() < 0.6:
            return rng.choice(self.handles)
        return rng.choice([b"", b"0", b"999999", b"\xff" * 300, str(rng.randrange(50)).encode()])

    def attrs(self):
        rng = self.rng
        flags = rng.getrandbits(4) | (0x80000000 if rng.random() < 0.1 else 0)
        body = u32(flags)
        if flags & 1:
            body += u64(rng.choice(SIZES))
        if flags & 2:
            body += u32(rng.getrandbits(32)) + u32(rng.getrandbits(32))
        if flags & 4:
            body += u32(rng.choice([0o644, 0o755, 0o7777, 0o170777, rng.getrandbits(32)]))
        if flags & 8:
            body += u32(rng.getrandbits(32)) + u32(rng.getrandbits(32))
        if flags & 0x80000000:
            count = rng.choice([0, 1, 2, 2**31])
            body += u32(count) + sstring(b"k" * rng.randrange(20)) + sstring(b"v")
        return body

    def body(self, kind):
        rng = self.rng
        if kind == OPEN:
            return sstring(self.path()) + u32(rng.getrandbits(6)) + self.attrs()
        if kind in (CLOSE, FSTAT, READDIR):
            return sstring(self.handle())
        if kind == READ:
            return sstring(self.handle()) + u64(rng.choice(SIZES)) + u32(
                rng.choice([0, 1, 32768, 2**31, 2**32 - 1]))
        if kind == WRITE:
            data = rng.choice([b"", b"x", b"\0" * 4096, bytes(rng.getrandbits(8) for _ in range(99))])
            return sstring(self.handle()) + u64(rng.choice(SIZES[:5])) + sstring(data)
        if kind == FSETSTAT:
            return sstring(self.handle()) + self.attrs()
        if kind in (SETSTAT, MKDIR):
            return sstring(self.path()) + self.attrs()
        if kind in (RENAME, SYMLINK):
            return sstring(self.path()) + sstring(self.path())
        if kind == EXTENDED:
            name = rng.choice(EXTENSIONS).encode()
            return sstring(name) + sstring(self.path()) + sstring(
                self.handle() if "fs" in name.decode() else self.path())
        return sstring(self.path())  # the requests that name one path

    def packet(self):
        """One framed packet: its type, a random id and fields; now and then an unknown type,
        a body cut short or with bytes to spare."""
        rng = self.rng
        kind = rng.choice([OPEN, OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT,
                           OPENDIR, READDIR, REMOVE, MKDIR, RMDIR, REALPATH, STAT, RENAME, READLINK,
                           SYMLINK, EXTENDED, INIT, 0, 2, 99, 255])
        body = u32(rng.getrandbits(32)) + self.body(kind)
        roll = rng.random()
        if roll < 0.1:
            body = body[:rng.randrange(len(body) + 1)]
        elif roll < 0.15:
            body += bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 50)))
        return u32(len(body) + 1) + bytes([kind]) + body

    def garbage(self):
        """Bytes that are no packet: a length past any bound, a zero length, or noise."""
        rng = self.rng
        return rng.choice([u32(0xFFFFFFFF) + b"x" * 10, u32(0), u32(1) + b"\x03",
                           bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 300)))])

    def remember(self, reply):
        """Takes the handle out of a HANDLE reply (type 102)."""
        if len(reply) >= 9 and reply[0] == 102:
            (length,) = struct.unpack(">I", reply[5:9])
            self.handles.append(reply[9:9 + length])
            del self.handles[:-20]
