;;; tramp_probe.el --- ask TRAMP about folders on a server, from emacs --batch  -*- lexical-binding: t -*-
;; Environment: MFS_TRAMP_HOST ("user@127.0.0.1#PORT"), MFS_TRAMP_PATHS (paths separated by ":"),
;; MFS_TRAMP_DEBUG (file that receives TRAMP's debug buffer), MFS_TRAMP_VERBOSE (default 10).
;; Prints one line "RESULT <path> <t|nil>" per path, in order.
(setq tramp-use-ssh-controlmaster-options nil
      tramp-persistency-file-name nil
      tramp-verbose (string-to-number (or (getenv "MFS_TRAMP_VERBOSE") "10")))
(require 'tramp)

(load (expand-file-name "tramp_debug.el" (file-name-directory load-file-name)) nil t)

(let ((host (getenv "MFS_TRAMP_HOST")))
  (dolist (path (split-string (getenv "MFS_TRAMP_PATHS") ":" t))
    (princ (format "RESULT %s %S\n" path
                   (file-directory-p (format "/ssh:%s:%s" host path))))))
