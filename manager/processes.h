// Starting, stopping and reaping app processes.
#pragma once

// Null when the app was started, else the refusal text.
const char *api_start(const char *name, const char *args);
// Null when the process was signalled, else "no such app" or "not running".
const char *api_stop(const char *name);
// SIGCHLD handler: collects every ended child and clears the records that held it.
void on_sigchld(int sig);
// Every byte outside letters, digits and " -_=./:,+" becomes "_"; the length stays.
void sanitize_arg_chars(char *s);
// Splits s in place at runs of blanks into at most max tokens (the rest dropped), each
// sanitised; returns the number of tokens stored in tok.
int split_args(char *s, char **tok, int max);
