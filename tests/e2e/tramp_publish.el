;;; tramp_publish.el --- a save through TRAMP, and a kept version read back  -*- lexical-binding: t -*-
;; Environment as tramp_batch.el reads it; MFS_VERSION_FILE names a file below /.versions/ to
;; visit once the save is done and to copy back; then the site's status as M-! shows it.
(load (expand-file-name "tramp_batch.el" (file-name-directory load-file-name)) nil t)
(setq remote-file-name-inhibit-locks t
      remote-file-name-inhibit-cache t)

(let* ((buffer (find-file-noselect (mfs "/tramp.html")))
       (saved (with-current-buffer buffer
                (goto-char (point-max))
                (insert "saved by emacs\n")
                (condition-case err (progn (save-buffer) "saved")
                  (error (error-message-string err)))))
       (old (with-current-buffer (find-file-noselect (mfs (getenv "MFS_VERSION_FILE")))
              (buffer-substring-no-properties (point-min) (point-max))))
       ;; A dired copy out of the version: TRAMP copies within the host.
       (restored (condition-case err
                     (progn (copy-file (mfs (getenv "MFS_VERSION_FILE")) (mfs "/restored.html") t t)
                            "copied")
                   (error (error-message-string err))))
       ;; M-! in a buffer of the site.
       (status (let ((default-directory (mfs "/")))
                 (shell-command-to-string "site"))))
  (mfs-write-results `(("save" . ,saved) ("version" . ,old) ("restored" . ,restored)
                       ("site" . ,status))))
