// zuvedez --job FILE: the whole board in one run, under one claim.
//
// The job file (zuvedez/job_file.h) is read and checked against the
// configuration before anything runs; a refusal is one line on standard
// error naming the file and the line, exit code 5. Then the job claims the
// board alone (platform/run_lock.h, claim_board): a second job, or a single
// pack of the board, is refused with 10 meanwhile, and a job is refused
// with 10 while a single pack runs.
//
// Its steps run in this order, each a child run (zuvedez/child_run.h) with
// its own file claim, swap, log entry, history line and hand-over: the user
// pack, the member pack, the message areas in the order of their numbers,
// the files of the file base in the order the job names them, and the
// rebuild tool's check (divadava --check, as a program of its own). No step
// depends on another's success: a failed step is reported and every later
// step still runs (a member pack after a failed user pack packs the member
// file as it is; a user pack whose clean-up was left pending leaves the
// member file marked, and the member pack then says so itself). A stop
// signal ends the step under way as a stopped single run, and no further
// step runs.
//
// --dry-run, --quiet, --silent, --log and --report go to every step (each
// step writes its own report, FILE.S<n>, gathered into FILE); --json prints
// the job's history object, with its steps, alone on standard output. The
// job ends with one table (step, file, read, removed, kept, bytes before and
// after, seconds, result), the closing line and the first failure's code
// (128 + n after stop signal n).
#pragma once

// Runs the job and ends the program. positional: the count of positional
// arguments after the program name (none is allowed). Requires the
// configuration (OPEN_CNF).
[[noreturn]] void RUN_JOB(int positional);
