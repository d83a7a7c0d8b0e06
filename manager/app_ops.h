// What the panel does to an app's files: upload the program, write or delete an asset, set
// manifest fields. Each gives null on success or the error text the answer carries.
#pragma once

// Null when p is a safe asset path inside an app directory, else why not.
const char *valid_relpath(const char *p);
const char *api_upload(const char *name, const char *body, long blen);
const char *api_file(const char *name, const char *path, const char *op, const char *body,
                     long blen);
// Given fields are cleaned in place; null pointers are fields not given.
const char *api_manifest_set(const char *name, char *desc, char *version, char *args, char *modes,
                             const char *background,
                             const char *restart = nullptr);
