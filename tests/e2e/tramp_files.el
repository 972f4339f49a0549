;;; tramp_files.el --- file operations through TRAMP, from emacs --batch  -*- lexical-binding: t -*-
;; Environment as tramp_batch.el reads it; MFS_TRAMP_RESULTS receives each row's name and what the
;; operation gave, or {"error": message}.
;; The rows work on the names that tests/e2e/test_tramp_files.py puts in the store beforehand.
(load (expand-file-name "tramp_batch.el" (file-name-directory load-file-name)) nil t)
(setq remote-file-name-inhibit-locks t
      remote-file-name-inhibit-cache nil
      delete-by-moving-to-trash nil
      dired-listing-switches "-al")
(require 'dired)

(defun mfs-bool (value) (if value t :json-false))
(defun mfs-bytes (text) (base64-encode-string (encode-coding-string text 'utf-8 t) t))

(defun mfs-file-bytes (path)
  "The bytes of PATH as a buffer visiting it literally holds them, in base64."
  (let ((buffer (find-file-noselect (mfs path) nil t)))
    (prog1 (with-current-buffer buffer (base64-encode-string (buffer-string) t))
      (kill-buffer buffer))))

(defun mfs-attributes (path)
  (let ((attributes (file-attributes (mfs path) 'integer)))
    (and attributes
         `((type . ,(pcase (file-attribute-type attributes) ('t "dir") ('nil "file") (_ "link")))
           (size . ,(file-attribute-size attributes))
           (modes . ,(file-attribute-modes attributes))
           (mtime . ,(floor (float-time (file-attribute-modification-time attributes))))))))

(defun mfs-edit (path text)
  "Visits PATH, adds TEXT at its end and saves it."
  (let ((buffer (find-file-noselect (mfs path))))
    (with-current-buffer buffer
      (goto-char (point-max))
      (insert text)
      (save-buffer))
    (kill-buffer buffer)
    t))

(defun mfs-dired (path)
  (let ((buffer (dired-noselect (mfs path))))
    (prog1 (with-current-buffer buffer (mfs-bytes (buffer-string)))
      (kill-buffer buffer))))

(defun mfs-all-bytes ()
  (apply #'unibyte-string (number-sequence 0 255)))

(defconst mfs-odd "/odd names/it's \"quoted\" äöü.txt")

(defconst mfs-rows
  `(("file-directory-p folder" . ,(lambda () (mfs-bool (file-directory-p (mfs "/docs")))))
    ("file-directory-p file" . ,(lambda () (mfs-bool (file-directory-p (mfs "/index.html")))))
    ("file-exists-p file" . ,(lambda () (mfs-bool (file-exists-p (mfs "/index.html")))))
    ("file-exists-p missing" . ,(lambda () (mfs-bool (file-exists-p (mfs "/missing.html")))))
    ("file-readable-p" . ,(lambda () (mfs-bool (file-readable-p (mfs "/index.html")))))
    ("file-writable-p" . ,(lambda () (mfs-bool (file-writable-p (mfs "/index.html")))))
    ("file-writable-p new in folder" . ,(lambda () (mfs-bool (file-writable-p (mfs "/docs/new")))))
    ("file-attributes file" . ,(lambda () (mfs-attributes "/index.html")))
    ("file-attributes folder" . ,(lambda () (mfs-attributes "/docs")))
    ("find-file utf-8" . ,(lambda ()
                            (let ((buffer (find-file-noselect (mfs "/utf8.txt"))))
                              (prog1 (with-current-buffer buffer (mfs-bytes (buffer-string)))
                                (kill-buffer buffer)))))
    ("find-file binary" . ,(lambda () (mfs-file-bytes "/binary.bin")))
    ("save-buffer" . ,(lambda () (mfs-edit "/edit.html" "<p>added line</p>\n")))
    ("save-buffer big" . ,(lambda () (mfs-edit "/big.html" "<p>added line</p>\n")))
    ("write-region new" . ,(lambda () (write-region "new file\n" nil (mfs "/new.txt")) t))
    ("write-region overwrite" . ,(lambda () (write-region "replaced\n" nil (mfs "/over.txt")) t))
    ("write-region binary" . ,(lambda ()
                                (let ((coding-system-for-write 'binary))
                                  (write-region (mfs-all-bytes) nil (mfs "/binary-out.bin")))
                                t))
    ("directory-files" . ,(lambda () (vconcat (directory-files (mfs "/docs")))))
    ("completion" . ,(lambda ()
                       (vconcat (sort (file-name-all-completions "b" (mfs "/docs/")) #'string<))))
    ("dired" . ,(lambda () (mfs-dired "/docs")))
    ("copy-file" . ,(lambda () (copy-file (mfs "/copy-src.txt") (mfs "/copy-dst.txt")) t))
    ("rename-file into another folder" . ,(lambda ()
                                            (rename-file (mfs "/move-src.txt")
                                                         (mfs "/moved/move-dst.txt"))
                                            t))
    ("delete-file" . ,(lambda () (delete-file (mfs "/delete-me.txt")) t))
    ("make-directory with parents" . ,(lambda () (make-directory (mfs "/made/deep/er") t) t))
    ("delete-directory recursive" . ,(lambda () (delete-directory (mfs "/old-tree") t) t))
    ("odd name find-file and save" . ,(lambda () (mfs-edit mfs-odd "more ÿ\n")))
    ("odd name write-region" . ,(lambda ()
                                  (write-region "fresh\n" nil (mfs "/odd names/new 'ß' \"x\".txt"))
                                  t))
    ("odd name rename-file" . ,(lambda ()
                                 (rename-file (mfs "/odd names/rename me ü.txt")
                                              (mfs "/odd names/renamed é.txt"))
                                 t))
    ("odd name directory-files" . ,(lambda () (vconcat (directory-files (mfs "/odd names")))))))

(mfs-check-connection "base folder")
(mfs-run-rows mfs-rows t)
