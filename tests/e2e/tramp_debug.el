;;; tramp_debug.el --- keep TRAMP's debug buffer when Emacs ends  -*- lexical-binding: t -*-
;; Loaded by the tests' Emacs scripts. Environment: MFS_TRAMP_DEBUG, the file that receives every
;; "*debug tramp*" buffer (appended) when Emacs ends.
(defun mfs-save-tramp-debug ()
  (let ((target (getenv "MFS_TRAMP_DEBUG")))
    (when target
      (dolist (buffer (buffer-list))
        (when (string-prefix-p "*debug tramp" (buffer-name buffer))
          (with-current-buffer buffer
            (let ((coding-system-for-write 'utf-8-unix))
              (write-region (point-min) (point-max) target t 'silent))))))))

(add-hook 'kill-emacs-hook #'mfs-save-tramp-debug)
