;;; tramp_commands.el --- commands run through TRAMP, from emacs --batch  -*- lexical-binding: t -*-
;; Environment as tramp_batch.el reads it. Each row runs a command the way a person's M-!, M-&, find-name-dired or a
;; package's process-file does, and gives back what Emacs showed.
(load (expand-file-name "tramp_batch.el" (file-name-directory load-file-name)) nil t)
(setq remote-file-name-inhibit-locks t)
(require 'find-dired)
(require 'cl-lib)

(defun mfs-wait (buffer)
  "Waits (at most 60 s) for the process of BUFFER to end; its text then."
  (let ((process (get-buffer-process buffer))
        (deadline (+ (float-time) 60)))
    (while (and process (process-live-p process) (< (float-time) deadline))
      (accept-process-output process 0.2))
    (when (and process (process-live-p process))
      (error "still running after 60 s"))
    ;; The sentinel's last words arrive after the process ended.
    (accept-process-output nil 0.2)
    (with-current-buffer buffer (buffer-substring-no-properties (point-min) (point-max)))))

(defmacro mfs-without-shell-mode-questions (&rest body)
  "Runs BODY with `shell-mode' doing nothing in Emacs 28. There find-dired starts find with an
async `shell-command', which puts the buffer in `shell-mode', and only then takes hold of the
process by its buffer; `shell-mode' first asks the remote host for $HISTSIZE and $HISTFILE, and a
find that ends meanwhile is gone (\"Wrong type argument: processp, nil\"). Without the questions
the outcome no longer depends on which of the two ends first; find-dired then sets its own mode."
  `(if (< emacs-major-version 29)
       (cl-letf (((symbol-function 'shell-mode) #'ignore)) ,@body)
     ,@body))

(defconst mfs-rows
  `(("shell-command ls" . ,(lambda ()
                             (let ((default-directory (mfs "/site/")))
                               (with-temp-buffer
                                 (shell-command "ls" (current-buffer))
                                 (buffer-string)))))
    ("process-file exit status" . ,(lambda ()
                                     (let ((default-directory (mfs "/site/")))
                                       (process-file "/bin/sh" nil nil nil "-c" "exit 42"))))
    ("process-file unknown program" . ,(lambda ()
                                         (let ((default-directory (mfs "/site/")))
                                           (process-file "no-such-program"))))
    ("async-shell-command" . ,(lambda ()
                                (let ((default-directory (mfs "/site/"))
                                      (buffer (get-buffer-create "*mfs async*")))
                                  (async-shell-command "echo async; ls docs; cat many/*" buffer)
                                  (mfs-wait buffer))))
    ("find-name-dired" . ,(lambda ()
                            (mfs-without-shell-mode-questions
                             (find-name-dired (mfs "/site/") "*.txt"))
                            (mfs-wait (get-buffer "*Find*"))))))

(mfs-run-rows mfs-rows)
