;;; tramp_edit.el --- time an editing session over TRAMP from emacs --batch  -*- lexical-binding: t -*-
;; Environment: MFS_TRAMP_HOST ("user@127.0.0.1#PORT"), MFS_TRAMP_FILE (the remote file's path),
;; MFS_TRAMP_METHOD (TRAMP's method, ssh unless given; scp copies big files out of band).
;; On a cold connection: find-file of the file, a line added at its end, save-buffer, then dired
;; of its folder. Prints "SAVED <bytes>" (the buffer's size) and "ELAPSED <seconds>", timed
;; inside Emacs from the find-file to the listing, so that Emacs's own start-up is left out.
(setq tramp-use-ssh-controlmaster-options nil
      tramp-persistency-file-name nil
      tramp-verbose 0
      make-backup-files nil
      create-lockfiles nil
      auto-save-default nil
      remote-file-name-inhibit-locks t
      large-file-warning-threshold nil)
(require 'tramp)
(require 'dired)

(let* ((file (format "/%s:%s:%s" (or (getenv "MFS_TRAMP_METHOD") "ssh")
                     (getenv "MFS_TRAMP_HOST") (getenv "MFS_TRAMP_FILE")))
       (start (float-time))
       (buffer (find-file-noselect file nil t))
       size)
  (with-current-buffer buffer
    (goto-char (point-max))
    (insert "<p>one more line</p>\n")
    (setq size (buffer-size))
    (save-buffer))
  (dired-noselect (file-name-directory file))
  (princ (format "SAVED %d\nELAPSED %.6f\n" size (- (float-time) start))))
;; Ends the connection's ssh client, which would otherwise outlive Emacs, and with it the server's
;; side of the connection.
(tramp-cleanup-all-connections)
