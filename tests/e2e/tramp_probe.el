;;; tramp_probe.el --- ask TRAMP about folders on a server, from emacs --batch  -*- lexical-binding: t -*-
;; Environment as tramp_batch.el reads it (MFS_TRAMP_VERBOSE 10 by default); MFS_TRAMP_PATHS
;; (paths separated by ":").
;; Prints one line "RESULT <path> <t|nil>" per path, in order.
(load (expand-file-name "tramp_batch.el" (file-name-directory load-file-name)) nil t)
(setq tramp-verbose (mfs-tramp-verbose "10"))

(dolist (path (split-string (getenv "MFS_TRAMP_PATHS") ":" t))
  (princ (format "RESULT %s %S\n" path (file-directory-p (mfs path)))))
