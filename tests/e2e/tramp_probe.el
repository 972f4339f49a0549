;;; tramp_probe.el --- ask TRAMP about folders on a server, from emacs --batch  -*- lexical-binding: t -*-
;; Environment: MFS_TRAMP_HOST ("user@127.0.0.1#PORT"), MFS_TRAMP_PATHS (paths separated by ":"),
;; MFS_TRAMP_DEBUG (file that receives TRAMP's debug buffer), MFS_TRAMP_VERBOSE (default 10).
;; Prints one line "RESULT <path> <t|nil>" per path, in order.
(setq tramp-use-ssh-controlmaster-options nil
      tramp-persistency-file-name nil
      tramp-verbose (string-to-number (or (getenv "MFS_TRAMP_VERBOSE") "10")))
(require 'tramp)

(defun mfs-save-tramp-debug ()
  (let ((target (getenv "MFS_TRAMP_DEBUG")))
    (when target
      (dolist (buffer (buffer-list))
        (when (string-prefix-p "*debug tramp" (buffer-name buffer))
          (with-current-buffer buffer
            (write-region (point-min) (point-max) target t 'silent)))))))

(add-hook 'kill-emacs-hook #'mfs-save-tramp-debug)

(let ((host (getenv "MFS_TRAMP_HOST")))
  (dolist (path (split-string (getenv "MFS_TRAMP_PATHS") ":" t))
    (princ (format "RESULT %s %S\n" path
                   (file-directory-p (format "/ssh:%s:%s" host path))))))
