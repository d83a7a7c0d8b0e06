// What the panel does to an app's files: upload the program, write or delete an asset, set
// manifest fields. Each gives null on success or the error text the answer carries.
#pragma once

#include "svk_durable.h"

// Null when p is a safe asset path inside an app directory, else why not.
const char *valid_relpath(const char *p);
const char *api_upload(const char *name, const char *body, long blen);
const char *api_file(const char *name, const char *path, const char *op, const char *body,
                     long blen);

// The same two operations for a body that goes to the card as it arrives. begin runs every step
// that comes before the write (checks, directories) and opens the temporary file beside the
// target (none for a delete); the caller appends the body to f; end finishes the write (or the
// delete) and what follows it. An error text from begin leaves nothing open. A body that never
// completes is given up with durable_drop, which leaves the target as it was.
// need_skeleton carries from the upload's begin to its end whether the app had no manifest.
const char *api_upload_begin(const char *name, long blen, durable_file *f, bool *need_skeleton);
const char *api_upload_end(const char *name, durable_file *f, bool need_skeleton);
const char *api_file_begin(const char *name, const char *path, const char *op, durable_file *f);
const char *api_file_end(const char *name, const char *path, const char *op, durable_file *f);
// Given fields are cleaned in place; null pointers are fields not given.
const char *api_manifest_set(const char *name, char *desc, char *version, char *args, char *modes,
                             const char *background,
                             const char *restart = nullptr);
