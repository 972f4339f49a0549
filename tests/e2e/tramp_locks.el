;;; tramp_locks.el --- a lock file made and released through TRAMP, from emacs --batch  -*- lexical-binding: t -*-
;; Environment as tramp_batch.el reads it; MFS_LOCK_FILE (the file's path on the server),
;; MFS_LOCK_HELD (made once the buffer holds the lock), MFS_LOCK_GO (awaited before the buffer is
;; saved, which releases the lock).
(load (expand-file-name "tramp_batch.el" (file-name-directory load-file-name)) nil t)
(setq tramp-verbose (mfs-tramp-verbose "0")
      create-lockfiles t
      remote-file-name-inhibit-locks nil)

(let* ((file (mfs (getenv "MFS_LOCK_FILE")))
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
  (mfs-write-results results))
