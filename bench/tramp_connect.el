;;; tramp_connect.el --- time a cold TRAMP connection from emacs --batch  -*- lexical-binding: t -*-
;; Environment: MFS_TRAMP_HOST ("user@127.0.0.1#PORT"), MFS_TRAMP_PATHS (paths separated by ":").
;; Asks file-directory-p about each path on a fresh connection and prints one line
;; "RESULT <path> <t|nil>" per path, then "ELAPSED <seconds>": the time from the first question
;; (which opens the connection) to the last answer, measured inside Emacs so that Emacs's own
;; start-up is left out.
(setq tramp-use-ssh-controlmaster-options nil
      tramp-persistency-file-name nil
      tramp-verbose 0)
(require 'tramp)

(let* ((host (getenv "MFS_TRAMP_HOST"))
       (paths (split-string (getenv "MFS_TRAMP_PATHS") ":" t))
       (start (float-time))
       (results (mapcar (lambda (path)
                          (cons path (file-directory-p (format "/ssh:%s:%s" host path))))
                        paths))
       (elapsed (- (float-time) start)))
  (dolist (result results)
    (princ (format "RESULT %s %S\n" (car result) (cdr result))))
  (princ (format "ELAPSED %.6f\n" elapsed)))
;; Ends the connection's ssh client, which would otherwise outlive Emacs, and with it the server's
;; side of the connection.
(tramp-cleanup-all-connections)
