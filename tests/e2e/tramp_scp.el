;;; tramp_scp.el --- open and save a file over TRAMP's scp method, from emacs --batch  -*- lexical-binding: t -*-
;; Environment: MFS_TRAMP_HOST ("user@127.0.0.1#PORT"), MFS_TRAMP_FILE (the remote file's path),
;; MFS_TRAMP_ADDED (the text added at its end). A file above `tramp-copy-size-limit' travels by
;; `scp' out of band. Prints "READ <bytes> <md5>" of the file as opened and "SAVED <bytes>".
(setq tramp-use-ssh-controlmaster-options nil
      tramp-persistency-file-name nil
      tramp-verbose 1
      make-backup-files nil
      create-lockfiles nil
      auto-save-default nil
      remote-file-name-inhibit-locks t
      large-file-warning-threshold nil)
(require 'tramp)

(let* ((file (format "/scp:%s:%s" (getenv "MFS_TRAMP_HOST") (getenv "MFS_TRAMP_FILE")))
       (buffer (find-file-noselect file nil t)))
  (with-current-buffer buffer
    (princ (format "READ %d %s\n" (buffer-size) (md5 (current-buffer))))
    (goto-char (point-max))
    (insert (getenv "MFS_TRAMP_ADDED"))
    (save-buffer)
    (princ (format "SAVED %d\n" (buffer-size)))))
