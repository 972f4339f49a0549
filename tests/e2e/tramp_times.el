;;; tramp_times.el --- saves through TRAMP beside a change made through the daemon  -*- lexical-binding: t -*-
;; Environment as tramp_batch.el reads it; MFS_CHANGE_COMMAND (a program and its
;; arguments, separated by newlines, that writes "theirs" into the file through the daemon).
;; Before each save the buffer asks verify-visited-file-modtime, the check by which save-buffer
;; decides to ask "changed since visited or saved; save anyway?". A question Emacs asks in batch
;; reads standard input, which is empty: it fails the save.
(load (expand-file-name "tramp_batch.el" (file-name-directory load-file-name)) nil t)
(setq remote-file-name-inhibit-locks t
      remote-file-name-inhibit-cache t)

(defun mfs-save-with (buffer text)
  "Whether BUFFER's file is as it was visited, then the outcome of adding TEXT and saving."
  (with-current-buffer buffer
    (let ((unchanged (if (verify-visited-file-modtime buffer) t :json-false)))
      (goto-char (point-max))
      (insert text)
      `((unchanged . ,unchanged)
        (outcome . ,(condition-case err (progn (save-buffer) "saved")
                      (error (error-message-string err))))))))

(defun mfs-change-through-the-daemon ()
  (let* ((command (split-string (getenv "MFS_CHANGE_COMMAND") "\n"))
         (default-directory temporary-file-directory)
         (status (apply #'call-process (car command) nil nil nil (cdr command))))
    (unless (eql status 0)
      (error "the change through the daemon failed: %s" status))))

(let* ((buffer (find-file-noselect (mfs "/page.html")))
       (own (vector (mfs-save-with buffer "a\n") (mfs-save-with buffer "b\n")))
       (changed (progn (mfs-change-through-the-daemon)
                       (if (verify-visited-file-modtime buffer) t :json-false))))
  (mfs-write-results `(("own saves" . ,own) ("unchanged after the change" . ,changed))))
