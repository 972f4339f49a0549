;;; tramp_locks.el --- a lock file made and released through TRAMP, from emacs --batch  -*- lexical-binding: t -*-
;; Environment: MFS_TRAMP_HOST ("user@127.0.0.1#PORT"), MFS_LOCK_FILE (the file's path on the
;; server), MFS_LOCK_HELD (made once the buffer holds the lock), MFS_LOCK_GO (awaited before the
;; buffer is saved, which releases the lock), MFS_TRAMP_RESULTS (receives one JSON object).
(setq tramp-use-ssh-controlmaster-options nil
      tramp-persistency-file-name nil
      tramp-verbose 0
      tramp-connection-timeout 30
      make-backup-files nil
      auto-save-default nil
      create-lockfiles t
      remote-file-name-inhibit-locks nil)
(require 'tramp)
(require 'json)

(let* ((file (format "/ssh:%s:%s" (getenv "MFS_TRAMP_HOST") (getenv "MFS_LOCK_FILE")))
       (results nil))
  (condition-case err
      (progn
        (find-file file)
        (goto-char (point-min))
        (insert "changed ")  ; the first change of the buffer takes the lock
        (push (cons 'held (file-locked-p file)) results)
        (with-temp-file (getenv "MFS_LOCK_HELD") (insert "held"))
        (let ((deadline (+ (float-time) 120)))
          (while (and (not (file-exists-p (getenv "MFS_LOCK_GO"))) (< (float-time) deadline))
            (sleep-for 0.05)))
        (save-buffer)
        (push (cons 'after-save (file-locked-p file)) results))
    (error (push (cons 'error (error-message-string err)) results)))
  (with-temp-file (getenv "MFS_TRAMP_RESULTS")
    (insert (json-encode results))))
