;;; tramp_times.el --- saves through TRAMP beside a change made through the daemon  -*- lexical-binding: t -*-
;; Environment: MFS_TRAMP_HOST, MFS_TRAMP_BASE, MFS_TRAMP_DEBUG as for tramp_files.el;
;; MFS_TRAMP_RESULTS (file that receives one JSON object); MFS_CHANGE_COMMAND (a program and its
;; arguments, separated by newlines, that writes "theirs" into the file through the daemon).
;; Before each save the buffer asks verify-visited-file-modtime, the check by which save-buffer
;; decides to ask "changed since visited or saved; save anyway?". A question Emacs asks in batch
;; reads standard input, which is empty: it fails the save.
(setq tramp-use-ssh-controlmaster-options nil
      tramp-persistency-file-name nil
      tramp-verbose (string-to-number (or (getenv "MFS_TRAMP_VERBOSE") "6"))
      tramp-connection-timeout 30
      make-backup-files nil
      create-lockfiles nil
      auto-save-default nil
      remote-file-name-inhibit-locks t
      remote-file-name-inhibit-cache t)
(require 'tramp)
(require 'json)

(load (expand-file-name "tramp_debug.el" (file-name-directory load-file-name)) nil t)

(defvar mfs-host (getenv "MFS_TRAMP_HOST"))
(defvar mfs-base (or (getenv "MFS_TRAMP_BASE") ""))
(defun mfs (path) (format "/ssh:%s:%s%s" mfs-host mfs-base path))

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
  (with-temp-file (getenv "MFS_TRAMP_RESULTS")
    (set-buffer-file-coding-system 'utf-8-unix)
    (insert (json-encode `(("own saves" . ,own) ("unchanged after the change" . ,changed))))))
