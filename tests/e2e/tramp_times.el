;;; tramp_times.el --- saves through TRAMP beside a change made through the daemon  -*- lexical-binding: t -*-
;; Environment: MFS_TRAMP_HOST, MFS_TRAMP_BASE, MFS_TRAMP_DEBUG as for tramp_files.el;
;; MFS_TRAMP_RESULTS (file that receives one JSON object); MFS_CHANGE_COMMAND (a program and its
;; arguments, separated by newlines, that writes "theirs" into the file through the daemon).
;; Every question Emacs asks is recorded and answered "no", so a refused save leaves the store as
;; the other writer left it.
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

(defvar mfs-questions nil "The questions Emacs asked, newest first.")
(defun mfs-refuse (prompt &rest _) (push (format "%s" prompt) mfs-questions) nil)
(advice-add 'yes-or-no-p :override #'mfs-refuse)
(advice-add 'y-or-n-p :override #'mfs-refuse)
(advice-add 'ask-user-about-supersession-threat :override
            (lambda (file) (push (format "supersession %s" file) mfs-questions)))

(defun mfs-save-with (buffer text)
  "Adds TEXT to BUFFER and saves it: the questions asked on the way, and the error if any."
  (setq mfs-questions nil)
  (with-current-buffer buffer
    (goto-char (point-max))
    (insert text)
    (let ((outcome (condition-case err (progn (save-buffer) "saved")
                     (error (error-message-string err)))))
      `((questions . ,(vconcat (reverse mfs-questions))) (outcome . ,outcome)))))

(let* ((buffer (find-file-noselect (mfs "/page.html")))
       (results
        (list (cons "own saves" (vector (mfs-save-with buffer "a\n") (mfs-save-with buffer "b\n")))
              (cons "changed through the daemon"
                    (let* ((command (split-string (getenv "MFS_CHANGE_COMMAND") "\n"))
                           (default-directory temporary-file-directory)
                           (status (apply #'call-process (car command) nil nil nil (cdr command))))
                      (unless (eql status 0)
                        (error "the change through the daemon failed: %s" status))
                      (mfs-save-with buffer "c\n"))))))
  (with-temp-file (getenv "MFS_TRAMP_RESULTS")
    (set-buffer-file-coding-system 'utf-8-unix)
    (insert (json-encode results))))
