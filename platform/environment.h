// The program's environment and the execution of another program in place
// of this one (DOS function 4Bh followed by the end of this program).
#pragma once

namespace platform {

// The value of an environment variable, or nullptr when it is not set.
const char* get_env(const char* name);
// Sets an environment variable for this program and the programs it runs;
// 0, or -1 when it cannot be set.
int set_env(const char* name, const char* value);

// Runs the program named by its DOS name (for example "DIVADAVA.EXE") in
// place of this one, with argv (argv[0] is the program name; nullptr ends
// the list) and this program's environment. The program is looked for in the
// directory of this program's executable, then in each directory of PATH,
// then in the current directory; in each directory first under the DOS name,
// then under the name without its extension, each matched
// case-insensitively, as a regular file with the execute bit.
// Returns only on failure, with -1 and the DOS error in host_fs().last_error()
// (which fs().last_error() shows unless a test file system is installed):
// 2 when no such program was found, 29 (write fault) when bytes held for
// the files could not be written. The screen output and the held file
// bytes (buffered_file_system.h) are written first.
int exec_program(const char* dos_name, const char* const argv[]);

// The host path that exec_program would run, or an empty string.
const char* find_program(const char* dos_name, char* buffer, unsigned size);

}  // namespace platform
