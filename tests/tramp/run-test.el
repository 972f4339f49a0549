;;; run-test.el --- one test of TRAMP's own suite in batch, or the list of its tests  -*- lexical-binding: t -*-

;; MFS_TRAMP_SUITE_FILE names tramp-tests.el. With MFS_TRAMP_TEST set, runs that test and writes
;; its result (passed, failed or skipped) to the file MFS_TRAMP_RESULT; without it, prints the
;; name of every test the suite defines, one a line. MFS_TRAMP_DEBUG, when set, names a file that
;; gets TRAMP's debug buffers (tramp-verbose 6) after the test.

(setq tramp-persistency-file-name nil
      tramp-use-ssh-controlmaster-options nil)
(load (getenv "MFS_TRAMP_SUITE_FILE") nil t)

(defun mfs-suite-result-name (result)
  (cond ((ert-test-passed-p result) "passed")
        ((ert-test-skipped-p result) "skipped")
        ((ert-test-failed-p result) "failed")
        (t "aborted")))

(defun mfs-suite-keep-debug (file)
  ;; The buffers hold whatever names a test made; without a coding system batch Emacs would ask
  ;; for one and exit.
  (let ((coding-system-for-write 'utf-8-emacs-unix))
    (mfs-suite-write-debug file)))

(defun mfs-suite-write-debug (file)
  (with-temp-file file
    (dolist (buffer (buffer-list))
      (when (string-prefix-p "*debug tramp" (buffer-name buffer))
        (insert (format "==== %s\n" (buffer-name buffer)))
        (insert-buffer-substring buffer)))))

(defconst mfs-suite-variant-regexp
  "\\`\\(.*\\)-\\(with-stat\\|with-perl\\|with-ls\\|without-file-attributes\\)\\'"
  "A test variant that runs the body of the test it is named after.")

(defun mfs-suite-stand-in-for-base (test)
  "TRAMP 2.7's variants run only after the test they are named after, and only when it took less
than 300 s: each test runs here in an Emacs of its own, within that bound, so the base test gets
a result that says it ran within it."
  (let ((name (symbol-name test)))
    (when (string-match mfs-suite-variant-regexp name)
      (let ((base (ert-get-test (intern (match-string 1 name)))))
        (unless (ert-test-most-recent-result base)
          (setf (ert-test-most-recent-result base) (make-ert-test-passed :duration 0)))))))

(let ((name (getenv "MFS_TRAMP_TEST"))
      (debug (getenv "MFS_TRAMP_DEBUG")))
  (if (not name)
      (dolist (test (ert-select-tests "^tramp-test" t))
        (princ (format "%s\n" (ert-test-name test))))
    (when debug
      (setq tramp-verbose 6
            ;; Above verbosity 3 the suite's messages would each print and kill every TRAMP
            ;; buffer, the connections' too (their ssh then dies of a hang-up): the buffers are
            ;; kept here instead, after the test.
            tramp--test-instrument-test-case-p t))
    (let ((test (intern name)))
      (mfs-suite-stand-in-for-base test)
      (ert-run-tests-batch test)
      (when debug
        (mfs-suite-keep-debug debug))
      (write-region (concat (mfs-suite-result-name (ert-test-most-recent-result (ert-get-test test)))
                            "\n")
                    nil (getenv "MFS_TRAMP_RESULT") nil 'silent))))
