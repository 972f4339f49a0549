// The entry points of the file mode's built-ins, one declaration per command; builtins/table.cpp
// names them. Each writes only to its context's outputs and returns its exit status.
#pragma once

#include "builtins/command_io.h"
#include "builtins/failure_messages.h"

namespace mfs {

// Text (builtins/text.cpp, builtins/base64.cpp, builtins/sed.cpp, builtins/streams.cpp).
int True(BuiltinContext& context, Args argv);
// argv is a non-owning view of strings that the caller keeps, so a command that needs a word after
// it returns must copy it. Cut, Date and Dd drop the first word with argv.subspan(1) before they
// parse, so they must be called with at least one word in argv, even when the user gave no
// arguments.
int False(BuiltinContext& context, Args argv);
int Echo(BuiltinContext& context, Args argv);
int Printf(BuiltinContext& context, Args argv);
int Base64(BuiltinContext& context, Args argv);
int Gzip(BuiltinContext& context, Args argv);  // builtins/gzip.cpp
int Gunzip(BuiltinContext& context, Args argv);
int Zcat(BuiltinContext& context, Args argv);
int Sed(BuiltinContext& context, Args argv);
int Grep(BuiltinContext& context, Args argv);  // builtins/grep.cpp
int Egrep(BuiltinContext& context, Args argv);
int Fgrep(BuiltinContext& context, Args argv);
int Cat(BuiltinContext& context, Args argv);
int Wc(BuiltinContext& context, Args argv);
int Tr(BuiltinContext& context, Args argv);
int Xargs(BuiltinContext& context, Args argv);  // builtins/xargs.cpp
int Head(BuiltinContext& context, Args argv);   // builtins/head_tail.cpp
int Tail(BuiltinContext& context, Args argv);
int Tac(BuiltinContext& context, Args argv);
int Sort(BuiltinContext& context, Args argv);  // builtins/sort.cpp
int Uniq(BuiltinContext& context, Args argv);
// The options and the whole list are checked before the first input is touched, so a bad list such
// as "5-3" prints no part of any line. After that the exit status is whatever ForEachInputLine
// returns for the operands.
int Cut(BuiltinContext& context, Args argv);       // builtins/cut.cpp
int Seq(BuiltinContext& context, Args argv);       // builtins/seq.cpp
int Tee(BuiltinContext& context, Args argv);       // builtins/tee.cpp
int Basename(BuiltinContext& context, Args argv);  // builtins/path_names.cpp
int Dirname(BuiltinContext& context, Args argv);
int Expr(BuiltinContext& context, Args argv);  // builtins/expr.cpp
int Od(BuiltinContext& context, Args argv);    // builtins/dump.cpp
int Xxd(BuiltinContext& context, Args argv);
// The clock is read once per call, so every field printed belongs to the same instant. The only
// operand it takes is a +FORMAT, and it fails when an option has already chosen the format.
int Date(BuiltinContext& context, Args argv);    // builtins/date.cpp
int Md5sum(BuiltinContext& context, Args argv);  // builtins/checksums.cpp
int Sha1sum(BuiltinContext& context, Args argv);
int Sha224sum(BuiltinContext& context, Args argv);
int Sha256sum(BuiltinContext& context, Args argv);
int Sha384sum(BuiltinContext& context, Args argv);
int Sha512sum(BuiltinContext& context, Args argv);

// Files (builtins/test_command.cpp, builtins/listing.cpp, builtins/files.cpp,
// builtins/attributes.cpp).
int Test(BuiltinContext& context, Args argv);
int Bracket(BuiltinContext& context, Args argv);
int Ls(BuiltinContext& context, Args argv);
int Stat(BuiltinContext& context, Args argv);
int Readlink(BuiltinContext& context, Args argv);
int Cp(BuiltinContext& context, Args argv);
int Mv(BuiltinContext& context, Args argv);
int Rm(BuiltinContext& context, Args argv);
int Mkdir(BuiltinContext& context, Args argv);
int Rmdir(BuiltinContext& context, Args argv);
int Chmod(BuiltinContext& context, Args argv);
int Touch(BuiltinContext& context, Args argv);
int Ln(BuiltinContext& context, Args argv);           // builtins/ln.cpp
// Its operands are KEY=VALUE words instead of dashed options, so it does not go through
// ParseOptions. The record counts go to the standard error, because the standard output may be
// carrying the copied bytes.
int Dd(BuiltinContext& context, Args argv);           // builtins/dd.cpp
int Mkfifo(BuiltinContext& context, Args argv);       // builtins/fifo.cpp
int Mknod(BuiltinContext& context, Args argv);        // builtins/fifo.cpp
int FindCommand(BuiltinContext& context, Args argv);  // find (builtins/find.cpp)

// The shell's state (builtins/state.cpp, builtins/sh.cpp).
int Cd(BuiltinContext& context, Args argv);
int Pwd(BuiltinContext& context, Args argv);
int Site(BuiltinContext& context, Args argv);
int Export(BuiltinContext& context, Args argv);
int Unset(BuiltinContext& context, Args argv);
int Set(BuiltinContext& context, Args argv);
// Reader has a member of the same name. Inside a class derived from Reader, such as CountingReader
// in dd.cpp, an unqualified Read finds the member and hides this function, so a call from there
// needs mfs::Read.
int Read(BuiltinContext& context, Args argv);
int Env(BuiltinContext& context, Args argv);
int Printenv(BuiltinContext& context, Args argv);  // builtins/printenv.cpp
int CommandBuiltin(BuiltinContext& context, Args argv);
int Which(BuiltinContext& context, Args argv);
int Sh(BuiltinContext& context, Args argv);
int Kill(BuiltinContext& context, Args argv);   // builtins/kill.cpp
int Sleep(BuiltinContext& context, Args argv);  // builtins/sleep.cpp

// The system (builtins/probes.cpp).
int Accept(BuiltinContext& context, Args argv);  // does nothing, successfully
int Id(BuiltinContext& context, Args argv);
int Whoami(BuiltinContext& context, Args argv);
int Uname(BuiltinContext& context, Args argv);
int Getconf(BuiltinContext& context, Args argv);
int Locale(BuiltinContext& context, Args argv);
int Tty(BuiltinContext& context, Args argv);
int Clear(BuiltinContext& context, Args argv);
int Stty(BuiltinContext& context, Args argv);
int Df(BuiltinContext& context, Args argv);  // builtins/space.cpp
int Du(BuiltinContext& context, Args argv);
int Mktemp(BuiltinContext& context, Args argv);

}  // namespace mfs
