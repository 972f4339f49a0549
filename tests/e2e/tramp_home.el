;;; tramp_home.el --- the remote home and owner as Emacs meets them, from emacs --batch  -*- lexical-binding: t -*-
;; Environment as tramp_batch.el reads it (without MFS_TRAMP_BASE); MFS_TRAMP_RESULTS receives
;; each row's name and what it gave, or {"error": message}; MFS_TRAMP_SUFFIX (added to the names
;; the rows make in the site's top folder, one per Emacs version), MFS_TRAMP_CONFIG (the README's
;; init-file lines that keep backups and auto-saves local).
;; The rows work in the top folder of the site, where a home of "/" would show as "~".
(load (expand-file-name "tramp_batch.el" (file-name-directory load-file-name)) nil t)
(setq auto-save-default t
      remote-file-name-inhibit-cache nil
      delete-by-moving-to-trash nil
      dired-listing-switches "-al")
(require 'dired)
(require 'dired-aux)

(defvar mfs-suffix (getenv "MFS_TRAMP_SUFFIX"))
(defun mfs-local (name)
  "The part of NAME after its host, as written (not expanded)."
  (and name (substring name (length (file-remote-p name)))))

;; A question in batch would read standard input: every one fails its row instead, naming itself.
(dolist (asking '(yes-or-no-p y-or-n-p))
  (advice-add asking :override (lambda (prompt &rest _) (error "asked: %s" prompt))))

(defvar mfs-offered nil "What the last file-name prompt offered, as the minibuffer shows it.")
(defun mfs-answer (typed)
  "A `read-file-name-function' that takes what the prompt offers and appends TYPED to it."
  (lambda (_prompt &optional dir _default _mustmatch _initial _predicate)
    (setq mfs-offered (abbreviate-file-name (or dir default-directory)))
    (concat mfs-offered typed)))

(defun mfs-in-dired (command typed &optional file)
  "Runs dired's COMMAND in the site's top folder, on FILE when given, answering its prompt with
TYPED after what it offers; gives the offered text after the host."
  (let ((buffer (dired-noselect (mfs "/")))
        (read-file-name-function (mfs-answer typed)))
    (with-current-buffer buffer
      (when file
        (revert-buffer)
        (unless (dired-goto-file (expand-file-name file (mfs "/")))
          (error "dired shows no %s" file)))
      (call-interactively command))
    (kill-buffer buffer)
    `((offered . ,(mfs-local mfs-offered)))))

(defun mfs-visit-and-save (path text)
  "Visits PATH with auto-saving on, adds TEXT, auto-saves and saves."
  (let ((buffer (find-file-noselect (mfs path))))
    (with-current-buffer buffer
      (auto-save-mode 1)
      (goto-char (point-max))
      (insert text)
      (do-auto-save t)
      (save-buffer))
    (kill-buffer buffer)
    t))

(defun mfs-kept-locally (path text)
  "With the README's lines in force and backups on, visits PATH, adds TEXT, auto-saves and saves;
where the auto-save file went and which backups the local folder holds."
  (eval (car (read-from-string (getenv "MFS_TRAMP_CONFIG"))) t)
  (let ((make-backup-files t)
        (buffer (find-file-noselect (mfs path)))
        auto-save)
    (with-current-buffer buffer
      (auto-save-mode 1)
      (goto-char (point-max))
      (insert text)
      (do-auto-save t)
      (setq auto-save (and (file-exists-p buffer-auto-save-file-name) buffer-auto-save-file-name))
      (save-buffer))
    (kill-buffer buffer)
    `((auto-save . ,auto-save)
      (backups . ,(vconcat (directory-files (locate-user-emacs-file "tramp-backups/") nil
                                            "\\`[^.]"))))))

(defun mfs-owner (path)
  (let ((numbers (file-attributes (mfs path) 'integer))
        (names (file-attributes (mfs path) 'string)))
    `((uid . ,(file-attribute-user-id numbers)) (gid . ,(file-attribute-group-id numbers))
      (user . ,(file-attribute-user-id names)) (group . ,(file-attribute-group-id names)))))

(defconst mfs-rows
  `(("home" . ,(lambda () (mfs-local (expand-file-name (mfs "~")))))
    ("abbreviated top" . ,(lambda () (mfs-local (abbreviate-file-name (mfs "/")))))
    ("dired create-directory" .
     ,(lambda () (mfs-in-dired #'dired-create-directory (concat "newdir" mfs-suffix))))
    ("dired copy" .
     ,(lambda () (mfs-in-dired #'dired-do-copy (concat "copied" mfs-suffix ".txt")
                               (concat "copy" mfs-suffix ".txt"))))
    ("dired rename" .
     ,(lambda () (mfs-in-dired #'dired-do-rename (concat "renamed" mfs-suffix ".txt")
                               (concat "rename" mfs-suffix ".txt"))))
    ("visit and save" .
     ,(lambda () (mfs-visit-and-save (concat "/edit" mfs-suffix ".txt") "more\n")))
    ("remote ids" .
     ,(lambda ()
        (let ((v (tramp-dissect-file-name (mfs "/"))))
          `((uid . ,(tramp-get-remote-uid v 'integer)) (gid . ,(tramp-get-remote-gid v 'integer))
            (user . ,(tramp-get-remote-uid v 'string))
            (group . ,(tramp-get-remote-gid v 'string))))))
    ("file owner" . ,(lambda () (mfs-owner (concat "/edit" mfs-suffix ".txt"))))
    ("backups and auto-saves kept locally" .
     ,(lambda () (mfs-kept-locally (concat "/backup" mfs-suffix ".txt") "more\n")))))

(mfs-check-connection "top folder")
(mfs-run-rows mfs-rows t)
