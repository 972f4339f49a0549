;;; tramp_batch.el --- what the tests' batch-Emacs scripts share  -*- lexical-binding: t -*-
;; Loaded first by each script beside it, which then sets what it does otherwise. Environment:
;; MFS_TRAMP_HOST ("user@127.0.0.1#PORT"), MFS_TRAMP_BASE (the folder the scripts' names lie in,
;; none by default), MFS_TRAMP_RESULTS (the file that receives one JSON object),
;; MFS_TRAMP_VERBOSE (TRAMP's verbosity, each script's default otherwise), MFS_TRAMP_DEBUG (the
;; file that receives every "*debug tramp*" buffer, appended, when Emacs ends).
(defun mfs-tramp-verbose (default)
  "TRAMP's verbosity: MFS_TRAMP_VERBOSE, else DEFAULT (a number as text)."
  (string-to-number (or (getenv "MFS_TRAMP_VERBOSE") default)))

(setq tramp-use-ssh-controlmaster-options nil
      tramp-persistency-file-name nil
      tramp-verbose (mfs-tramp-verbose "6")
      tramp-connection-timeout 30
      make-backup-files nil
      create-lockfiles nil
      auto-save-default nil)
(require 'tramp)
(require 'json)

(defun mfs-save-tramp-debug ()
  (let ((target (getenv "MFS_TRAMP_DEBUG")))
    (when target
      (dolist (buffer (buffer-list))
        (when (string-prefix-p "*debug tramp" (buffer-name buffer))
          (with-current-buffer buffer
            (let ((coding-system-for-write 'utf-8-unix))
              (write-region (point-min) (point-max) target t 'silent))))))))

(add-hook 'kill-emacs-hook #'mfs-save-tramp-debug)

(defvar mfs-host (getenv "MFS_TRAMP_HOST"))
(defvar mfs-base (or (getenv "MFS_TRAMP_BASE") ""))
(defun mfs (path) (format "/ssh:%s:%s%s" mfs-host mfs-base path))

(defun mfs-write-results (results)
  (with-temp-file (getenv "MFS_TRAMP_RESULTS")
    (set-buffer-file-coding-system 'utf-8-unix)
    (insert (json-encode results))))

(defun mfs-check-connection (what)
  "Ends Emacs with a row \"connection\" unless the base folder is a folder, WHAT naming it:
without a working connection every row would wait for its own timeout, and one try tells."
  (condition-case err
      (unless (file-directory-p (mfs "/"))
        (error "the %s is not a folder" what))
    (error (mfs-write-results `(("connection" (error . ,(error-message-string err)))))
           (kill-emacs 1))))

(defun mfs-run-rows (rows &optional fresh)
  "Runs each row of ROWS, (NAME . FUNCTION), and writes the results: each name with what its
function gave, or ((error . MESSAGE)). With FRESH, each row starts from what the server holds,
not from what TRAMP remembers."
  (let ((results nil))
    (dolist (row rows)
      (push (cons (car row)
                  (condition-case err
                      (funcall (cdr row))
                    (error `((error . ,(error-message-string err))))))
            results)
      (when fresh
        (tramp-flush-directory-properties (tramp-dissect-file-name (mfs "/")) "/")))
    (mfs-write-results (nreverse results))))
