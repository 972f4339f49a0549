;;; tramp_scp.el --- open and save a file over TRAMP's scp method, from emacs --batch  -*- lexical-binding: t -*-
;; Environment as tramp_batch.el reads it; MFS_TRAMP_FILE (the remote file's path),
;; MFS_TRAMP_ADDED (the text added at its end). A file above `tramp-copy-size-limit' travels by
;; `scp' out of band. Prints "READ <bytes> <md5>" of the file as opened and "SAVED <bytes>".
(load (expand-file-name "tramp_batch.el" (file-name-directory load-file-name)) nil t)
(setq tramp-verbose (mfs-tramp-verbose "1")
      remote-file-name-inhibit-locks t
      large-file-warning-threshold nil)

(let* ((file (format "/scp:%s:%s" mfs-host (getenv "MFS_TRAMP_FILE")))
       (buffer (find-file-noselect file nil t)))
  (with-current-buffer buffer
    (princ (format "READ %d %s\n" (buffer-size) (md5 (current-buffer))))
    (goto-char (point-max))
    (insert (getenv "MFS_TRAMP_ADDED"))
    (save-buffer)
    (princ (format "SAVED %d\n" (buffer-size)))))
