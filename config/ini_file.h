// INI file engine: stateless lookups and edits of small INI text files.
//
// Every call opens the named file, does one lookup or one edit, and closes it
// again: there is no cache and no lock, so each call sees what is on disk at
// that moment, including changes made by other processes. No call allocates
// from the heap; each works in fixed 512-byte buffers on the stack.
//
// Syntax as read:
//  - Whitespace is every byte 0x01..0x20. A line is read with at most 511
//    bytes; a longer physical line is split and its rest read as a new line.
//  - A comment line starts (after whitespace) with ';' or '#'.
//  - A section header starts with '[' and holds a ']' further on; its name is
//    the text between that '[' and the last ']', untrimmed. A section runs to
//    the next line starting with '[' or to the end of the file. Key lines
//    before any header form the unnamed section (Section null or "").
//  - A key line holds '=' or, failing that, ':'. The key is the trimmed text
//    before the separator; the value is the text after it, cleaned: an
//    unquoted ';' or '#' starts a comment, trailing whitespace is dropped and
//    surrounding double quotes are removed (with \" and "" inside unescaped).
//  - Names match ignoring ASCII case, over their exact length; the first
//    occurrence of a duplicated section or key wins.
//
// Writes:
//  - Lines are written as "Key=Value\n" and "[Section]\n" in the caller's
//    letter case. A value holding '"', ';' or '#', or ending in a blank, is
//    written in double quotes with each '"' escaped as \".
//  - Setting a key to the value it already holds leaves the file untouched.
//    A new line of exactly the old line's length overwrites the old line in
//    place (one write of at most 511 bytes, flushed to disk; the rest of the
//    file is never touched). Any other edit writes a temporary copy (the file
//    name with its last character replaced by '~'), flushes it to disk and
//    renames it over the file, so a reader finds either the old or the new
//    content, never a missing or truncated file; a failed rewrite leaves the
//    original byte-for-byte as it was and returns 0.
//  - Every write is durable when the call returns: after its rename a rewrite
//    also flushes the file's directory. Nothing but the edited file and its
//    directory is flushed.
#ifndef NIMBUSD_CONFIG_INI_FILE_H
#define NIMBUSD_CONFIG_INI_FILE_H

#define INI_BUFFERSIZE 512

// Walk callback of ini_browse: return non-zero to go on, zero to stop.
typedef int (*INI_CALLBACK)(const char* Section, const char* Key, const char* Value,
                            void* UserData);

// Copies the value of Key in Section into Buffer (at most BufferSize-1 bytes,
// NUL-terminated) and returns its length. A missing file or key gives
// DefValue ("" when null). A key present with an empty value gives "".
// Buffer null, BufferSize <= 0 or Key null: returns 0, Buffer untouched.
int ini_gets(const char* Section, const char* Key, const char* DefValue, char* Buffer,
             int BufferSize, const char* Filename);

// The value as a 32-bit integer: hexadecimal when its second character is
// 'x' or 'X', else decimal; conversion stops at the first unfit character and
// values beyond the 32-bit range give the nearest limit. Absent or empty
// values give DefValue.
long ini_getl(const char* Section, const char* Key, long DefValue, const char* Filename);

// The value as a float; absent or empty values give DefValue.
float ini_getf(const char* Section, const char* Key, float DefValue, const char* Filename);

// 1 when the value starts with Y, 1 or T (any case), 0 for N, 0 or F,
// DefValue otherwise (also for an absent or empty value).
int ini_getbool(const char* Section, const char* Key, int DefValue, const char* Filename);

// Name of the idx-th section header (from 0, in file order) into Buffer;
// returns its length, or 0 with Buffer "" when there is none.
// Buffer null, BufferSize <= 0 or idx < 0: returns 0, Buffer untouched.
int ini_getsection(int idx, char* Buffer, int BufferSize, const char* Filename);

// Name of the idx-th key of Section into Buffer, with the rules of
// ini_getsection.
int ini_getkey(const char* Section, int idx, char* Buffer, int BufferSize, const char* Filename);

// Calls Callback for every key line in file order with its section name ("" for
// the unnamed section), key and cleaned value, until it returns 0. Returns 1
// when the file was walked, 0 when Callback is null or the file cannot be
// opened. The strings passed are valid only during the callback.
int ini_browse(INI_CALLBACK Callback, void* UserData, const char* Filename);

// Key and Value given: sets the key, creating the file, section and key as
// needed (a new key lands after the last line of its section). Value null:
// deletes the key line. Key null: deletes the section with its header and
// every line up to the next header. Filename must not be null.
// Returns 1 on success (deleting what is absent succeeds), 0 on failure, in
// which case the file is unchanged; except when only the last flush, of the
// directory after a rewrite's rename, fails: the new content is then in place
// but may not survive a power cut, and the call returns 0.
int ini_puts(const char* Section, const char* Key, const char* Value, const char* Filename);

// ini_puts of the value in decimal.
int ini_putl(const char* Section, const char* Key, long Value, const char* Filename);

// ini_puts of the value formatted with "%f".
int ini_putf(const char* Section, const char* Key, float Value, const char* Filename);

#endif  // NIMBUSD_CONFIG_INI_FILE_H
