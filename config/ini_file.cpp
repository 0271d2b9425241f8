// INI file engine. See ini_file.h for the syntax and the promises.
#include "config/ini_file.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "config/durable.h"

namespace {

const int MAX_SECTION_WRITTEN = INI_BUFFERSIZE - 4;  // "[" name "]\n" NUL
const int MAX_KEY_WRITTEN = INI_BUFFERSIZE - 3;      // key "=" "\n" NUL

enum quote_option { QUOTE_NONE = 0, QUOTE_ENQUOTE = 1, QUOTE_DEQUOTE = 2 };

bool is_blank(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 1 && u <= ' ';
}

char* skipleading(const char* str) {
  while (is_blank(*str)) str++;
  return const_cast<char*>(str);
}

// Steps back from str over whitespace, not before base.
char* skiptrailing(const char* str, const char* base) {
  while (str > base && is_blank(str[-1])) str--;
  return const_cast<char*>(str);
}

char* striptrailing(char* str) {
  char* ptr = skiptrailing(strchr(str, '\0'), str);
  *ptr = '\0';
  return str;
}

// Bounded copy into dest (capacity maxlen > 0, always NUL-terminated). dest
// may start before source even when they overlap (the copy runs forwards) or
// be source itself, except for QUOTE_ENQUOTE, which needs dest wholly behind
// source's end or in another buffer.
char* ini_strncpy(char* dest, const char* source, size_t maxlen, quote_option option) {
  size_t d = 0;
  if (option == QUOTE_ENQUOTE && maxlen >= 3) {
    dest[d++] = '"';
    for (const char* s = source; *s != '\0'; s++) {
      size_t need = (*s == '"') ? 2 : 1;
      if (d + need > maxlen - 2) break;  // room must stay for '"' and NUL
      if (*s == '"') dest[d++] = '\\';
      dest[d++] = *s;
    }
    dest[d++] = '"';
  } else if (option == QUOTE_DEQUOTE) {
    const char* s = source;
    while (*s != '\0' && d < maxlen - 1) {
      if ((s[0] == '\\' || s[0] == '"') && s[1] == '"') s++;
      dest[d++] = *s++;
    }
  } else {
    for (const char* s = source; *s != '\0' && d < maxlen - 1; s++) dest[d++] = *s;
  }
  dest[d] = '\0';
  return dest;
}

// Cuts a value at its comment, drops trailing whitespace and surrounding
// quotes. Returns the start of the value and how to copy it out.
char* cleanstring(char* string, quote_option* quotes) {
  bool isstring = false;
  char* ep = string;
  for (; *ep != '\0' && ((*ep != ';' && *ep != '#') || isstring); ep++) {
    if (*ep == '"') {
      if (ep[1] == '"')
        ep++;
      else
        isstring = !isstring;
    } else if (*ep == '\\' && ep[1] == '"') {
      ep++;
    }
  }
  *ep = '\0';
  striptrailing(string);
  size_t len = strlen(string);
  *quotes = QUOTE_NONE;
  if (len >= 2 && string[0] == '"' && string[len - 1] == '"') {
    string[len - 1] = '\0';
    string++;
    *quotes = QUOTE_DEQUOTE;
  }
  return string;
}

// What one line read from a file is, with pointers into that line.
enum LineKind { LINE_SKIP, LINE_HEADER, LINE_BRACKET, LINE_KEY };
struct Line {
  LineKind kind;
  char* name;      // header name or key name (not NUL-terminated)
  size_t namelen;  // its length; key names are trimmed
  char* sep;       // key lines and bracket lines with a separator
};

Line classify(char* text) {
  Line line = {LINE_SKIP, nullptr, 0, nullptr};
  char* sp = skipleading(text);
  if (*sp == ';' || *sp == '#' || *sp == '\0') return line;
  if (*sp == '[') {
    char* ep = strrchr(sp, ']');
    if (ep) {
      line.kind = LINE_HEADER;
      line.name = sp + 1;
      line.namelen = static_cast<size_t>(ep - sp - 1);
      return line;
    }
    // Ends a section for lookups and edits; a walk still reads it as a key.
    line.kind = LINE_BRACKET;
  }
  char* ep = strchr(sp, '=');
  if (!ep) ep = strchr(sp, ':');
  if (!ep) return line;
  if (line.kind != LINE_BRACKET) line.kind = LINE_KEY;
  line.name = sp;
  line.namelen = static_cast<size_t>(skiptrailing(ep, sp) - sp);
  line.sep = ep;
  return line;
}

bool name_matches(const Line& line, const char* wanted) {
  size_t len = strlen(wanted);
  return line.namelen == len && strncasecmp(line.name, wanted, len) == 0;
}

bool is_named(const char* s) { return s != nullptr && *s != '\0'; }

// Every stream of the engine is used by one call on one thread: no locking.
bool read_line(char* buffer, int size, FILE* fp) {
  return fgets_unlocked(buffer, size, fp) != nullptr;
}

// Size of the stack buffer of a lookup's stream: the whole of a usual
// device file in one read.
const size_t LOOKUP_BUFFERSIZE = 4096;

// Opens Filename for a lookup with `iobuf` as the stream's buffer, which
// saves stdio the allocation and the fstat it makes to size its own; the
// buffer must outlive the stream.
FILE* open_for_lookup(const char* Filename, char* iobuf) {
  FILE* fp = fopen(Filename, "rb");
  if (fp == nullptr) return nullptr;
  setvbuf(fp, iobuf, _IOFBF, LOOKUP_BUFFERSIZE);
  __fsetlocking(fp, FSETLOCKING_BYCALLER);
  return fp;
}

// The lookup shared by every reader. Finds Section (or the idxSection-th
// header) and in it Key (or the idxKey-th key). On a hit copies the cleaned
// value, the section name or the key name into Buffer and, when mark is given,
// stores the offset at which the hit's line starts.
bool getkeystring(FILE* fp, const char* Section, const char* Key, int idxSection, int idxKey,
                  char* Buffer, int BufferSize, long* mark) {
  char LocalBuffer[INI_BUFFERSIZE];
  if (is_named(Section) || idxSection >= 0) {
    int idx = -1;
    for (;;) {
      if (!read_line(LocalBuffer, INI_BUFFERSIZE, fp)) return false;
      Line line = classify(LocalBuffer);
      if (line.kind != LINE_HEADER) continue;
      if (idxSection >= 0) {
        if (++idx != idxSection) continue;
        line.name[line.namelen] = '\0';
        ini_strncpy(Buffer, line.name, BufferSize, QUOTE_NONE);
        return true;
      }
      if (name_matches(line, Section)) break;
    }
  }
  int idx = -1;
  for (;;) {
    // ftell costs a system call (glibc asks the kernel for the offset):
    // only an edit, which passes mark, needs the line's start.
    long start = mark ? ftell(fp) : 0;
    if (!read_line(LocalBuffer, INI_BUFFERSIZE, fp)) return false;
    Line line = classify(LocalBuffer);
    if (line.kind == LINE_HEADER || line.kind == LINE_BRACKET) return false;
    if (line.kind != LINE_KEY) continue;
    if (idxKey >= 0) {
      if (++idx != idxKey) continue;
      line.name[line.namelen] = '\0';
      ini_strncpy(Buffer, line.name, BufferSize, QUOTE_NONE);
    } else {
      if (!name_matches(line, Key)) continue;
      quote_option quotes;
      char* value = cleanstring(skipleading(line.sep + 1), &quotes);
      ini_strncpy(Buffer, value, BufferSize, quotes);
    }
    if (mark) *mark = start;
    return true;
  }
}

bool check_enquote(const char* Value) {
  size_t len = strlen(Value);
  return strpbrk(Value, "\";#") != nullptr || (len > 0 && Value[len - 1] == ' ');
}

// Formats "[Section]\n" into LocalBuffer.
void writesection(char* LocalBuffer, const char* Section) {
  LocalBuffer[0] = '[';
  ini_strncpy(LocalBuffer + 1, Section, MAX_SECTION_WRITTEN + 1, QUOTE_NONE);
  strcat(LocalBuffer, "]\n");
}

// Formats "Key=Value\n" into LocalBuffer, the value cut to fit the buffer.
void writekey(char* LocalBuffer, const char* Key, const char* Value) {
  ini_strncpy(LocalBuffer, Key, MAX_KEY_WRITTEN + 1, QUOTE_NONE);
  size_t keylen = strlen(LocalBuffer);
  LocalBuffer[keylen] = '=';
  size_t room = MAX_KEY_WRITTEN - keylen;  // characters left for the value
  ini_strncpy(LocalBuffer + keylen + 1, Value, room + 1,
              check_enquote(Value) ? QUOTE_ENQUOTE : QUOTE_NONE);
  strcat(LocalBuffer, "\n");
}

// Temporary name: Filename with its last character replaced by '~'. False
// when the name does not fit or the result would be Filename itself.
bool ini_tempname(char* dest, const char* source, size_t maxlength) {
  size_t len = strlen(source);
  if (len == 0 || len >= maxlength || source[len - 1] == '~') return false;
  memcpy(dest, source, len + 1);
  dest[len - 1] = '~';
  return true;
}

void strreverse(char* str) {
  for (size_t i = 0, j = strlen(str); j > 1 && i < j - 1; i++, j--) {
    char t = str[i];
    str[i] = str[j - 1];
    str[j - 1] = t;
  }
}

// Decimal text of value, digits produced from the last; the most negative
// value is handled through unsigned arithmetic.
void long2str(long value, char* str) {
  unsigned long magnitude =
      value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  size_t i = 0;
  do {
    str[i++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (value < 0) str[i++] = '-';
  str[i] = '\0';
  strreverse(str);
}

// A rewrite in progress: input file, temporary output and the copy window.
// The window holds the input bytes from mark on that are kept but not yet
// written; they are re-read from the input when flushed, so no line is ever
// held in memory beyond the one buffer.
struct Rewrite {
  FILE* rfp;
  FILE* wfp;
  char* buffer;  // the call's one 512-byte buffer
  long mark;
  int cachelen;
  bool failed;
};

bool put(Rewrite& rw, const char* text) {
  if (fputs(text, rw.wfp) == EOF) rw.failed = true;
  return !rw.failed;
}

// Writes the window to the output. True when it wrote at least 2 bytes ending
// in a line feed; false otherwise (an empty window included).
bool cache_flush(Rewrite& rw) {
  if (rw.cachelen == 0) return false;
  if (fseek(rw.rfp, rw.mark, SEEK_SET) != 0 ||
      fread(rw.buffer, 1, static_cast<size_t>(rw.cachelen), rw.rfp) !=
          static_cast<size_t>(rw.cachelen) ||
      fwrite(rw.buffer, 1, static_cast<size_t>(rw.cachelen), rw.wfp) !=
          static_cast<size_t>(rw.cachelen)) {
    rw.failed = true;
    return false;
  }
  bool terminated = rw.cachelen >= 2 && rw.buffer[rw.cachelen - 1] == '\n';
  rw.mark = ftell(rw.rfp);
  rw.cachelen = 0;
  return terminated;
}

// Counts a line into the window when the window stays below the buffer
// size; false when it must be flushed first.
bool cache_accum(Rewrite& rw, long linestart, long lineend) {
  long len = lineend - linestart;
  if (rw.cachelen + len >= INI_BUFFERSIZE) return false;
  rw.cachelen += static_cast<int>(len);
  return true;
}

// Moves the input to `offset`; a failure fails the rewrite.
void seek(Rewrite& rw, long offset) {
  if (fseek(rw.rfp, offset, SEEK_SET) != 0) rw.failed = true;
}

// Reads the next line into the buffer; returns its offsets through start/end.
bool next_line(Rewrite& rw, long* start, long* end) {
  *start = ftell(rw.rfp);
  if (!read_line(rw.buffer, INI_BUFFERSIZE, rw.rfp)) return false;
  *end = ftell(rw.rfp);
  return true;
}

// Keeps the line just read (start..end): it goes out with the window.
void keep_line(Rewrite& rw, long start, long end) {
  if (cache_accum(rw, start, end)) return;
  cache_flush(rw);
  // The flush used the buffer and left the input at the line's start: read
  // the line again into the fresh window.
  long again_start, again_end;
  if (next_line(rw, &again_start, &again_end)) cache_accum(rw, again_start, again_end);
}

// Drops the line just read: the window is written first, then skipped over.
void drop_line(Rewrite& rw, long end) {
  if (rw.cachelen > 0) {
    cache_flush(rw);
    seek(rw, end);
  }
  rw.mark = end;
}

// Copies the rest of the input window by window.
void copy_rest(Rewrite& rw) {
  long start, end;
  while (next_line(rw, &start, &end)) keep_line(rw, start, end);
  cache_flush(rw);
}

// Writes the header (when named) and the key line of a set request.
void put_section_and_key(Rewrite& rw, const char* Section, const char* Key, const char* Value) {
  if (is_named(Section)) {
    writesection(rw.buffer, Section);
    put(rw, rw.buffer);
  }
  writekey(rw.buffer, Key, Value);
  put(rw, rw.buffer);
}

// Copies the input to the output with the one edit applied.
void rewrite_with_edit(Rewrite& rw, const char* Section, const char* Key, const char* Value) {
  const bool set = Key != nullptr && Value != nullptr;
  const bool delete_section = Key == nullptr;
  long start = 0, end = 0;

  if (is_named(Section)) {
    bool found = false;
    while (next_line(rw, &start, &end)) {
      Line line = classify(rw.buffer);
      found = line.kind == LINE_HEADER && name_matches(line, Section);
      if (found && delete_section) break;
      keep_line(rw, start, end);
      if (found) break;
    }
    if (!found) {
      bool terminated = cache_flush(rw);
      if (set) {
        if (!terminated) put(rw, "\n");
        put_section_and_key(rw, Section, Key, Value);
      }
      return;
    }
  }
  cache_flush(rw);
  if (delete_section && is_named(Section)) {
    seek(rw, start);
    if (next_line(rw, &start, &end)) drop_line(rw, end);
  }

  for (;;) {
    if (!next_line(rw, &start, &end)) {
      bool terminated = cache_flush(rw);
      if (set) {
        if (!terminated) put(rw, "\n");
        put_section_and_key(rw, nullptr, Key, Value);
      }
      return;
    }
    Line line = classify(rw.buffer);
    bool next_section = line.kind == LINE_HEADER || line.kind == LINE_BRACKET;
    bool key_hit = !delete_section && line.kind == LINE_KEY && name_matches(line, Key);
    if (next_section || key_hit) {
      cache_flush(rw);
      if (set) put_section_and_key(rw, nullptr, Key, Value);
      seek(rw, start);
      if (!next_line(rw, &start, &end)) rw.failed = true;
      if (next_section)
        keep_line(rw, start, end);
      else
        drop_line(rw, end);
      copy_rest(rw);
      return;
    }
    if (delete_section)
      drop_line(rw, end);
    else
      keep_line(rw, start, end);
  }
}

// Makes the temporary file durable, renames it over Filename, then makes the
// rename durable with a flush of the directory. On a failure before the
// rename the temporary file is removed and Filename left as it was; a failed
// flush of the directory leaves the new content in place, reported as 0.
int close_rename(FILE* wfp, bool failed, const char* tempname, const char* Filename) {
  if (fflush(wfp) != 0 || fsync(fileno(wfp)) != 0) failed = true;
  if (fclose(wfp) != 0) failed = true;
  if (failed || rename(tempname, Filename) != 0) {
    unlink(tempname);
    return 0;
  }
  return syncParentDirectory(Filename) ? 1 : 0;
}

// Creates the temporary file with the mode of the file it will replace.
FILE* create_temp(const char* tempname, const char* Filename) {
  FILE* wfp = fopen(tempname, "wb");
  struct stat st;
  if (wfp && stat(Filename, &st) == 0) fchmod(fileno(wfp), st.st_mode & 07777);
  return wfp;
}

// A set request on a file that does not exist: the file is created with just
// the section and the key, written in full before it appears under Filename.
int create_with_key(const char* Section, const char* Key, const char* Value, const char* Filename,
                    const char* tempname, char* LocalBuffer) {
  FILE* wfp = fopen(tempname, "wb");
  if (!wfp) return 0;
  Rewrite rw = {nullptr, wfp, LocalBuffer, 0, 0, false};
  put_section_and_key(rw, Section, Key, Value);
  return close_rename(wfp, rw.failed, tempname, Filename);
}

// Overwrites the line at mark (of the same length) in place.
int overwrite_line(const char* Filename, long mark, const char* line) {
  FILE* fp = fopen(Filename, "r+b");
  if (!fp) return 0;
  size_t len = strlen(line);
  bool ok = fseek(fp, mark, SEEK_SET) == 0 && fwrite(line, 1, len, fp) == len && fflush(fp) == 0 &&
            fsync(fileno(fp)) == 0;
  if (fclose(fp) != 0) ok = false;
  return ok ? 1 : 0;
}

// The short cuts on an existing file, which this closes. Returns 1 or 0 when
// the request is settled, -1 when the file must be rewritten.
int try_short_cut(FILE* rfp, const char* Section, const char* Key, const char* Value,
                  const char* Filename, char* LocalBuffer) {
  long mark = 0;
  bool found =
      Key != nullptr && getkeystring(rfp, Section, Key, -1, -1, LocalBuffer, INI_BUFFERSIZE, &mark);
  long oldlen = found ? ftell(rfp) - mark : 0;
  fclose(rfp);
  if (Key == nullptr) return -1;                // a section delete always rewrites
  if (Value == nullptr) return found ? -1 : 1;  // deleting an absent key succeeds
  if (!found) return -1;
  if (strcmp(LocalBuffer, Value) == 0) return 1;
  writekey(LocalBuffer, Key, Value);
  if (static_cast<long>(strlen(LocalBuffer)) != oldlen) return -1;
  return overwrite_line(Filename, mark, LocalBuffer);
}

int getl_clamped(const char* text) {
  int base = (strlen(text) >= 2 && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
  long long v = strtoll(text, nullptr, base);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

}  // namespace

int ini_gets(const char* Section, const char* Key, const char* DefValue, char* Buffer,
             int BufferSize, const char* Filename) {
  if (Buffer == nullptr || BufferSize <= 0 || Key == nullptr) return 0;
  bool found = false;
  char iobuf[LOOKUP_BUFFERSIZE];
  FILE* fp = open_for_lookup(Filename, iobuf);
  if (fp) {
    found = getkeystring(fp, Section, Key, -1, -1, Buffer, BufferSize, nullptr);
    fclose(fp);
  }
  if (!found) ini_strncpy(Buffer, DefValue ? DefValue : "", BufferSize, QUOTE_NONE);
  return static_cast<int>(strlen(Buffer));
}

long ini_getl(const char* Section, const char* Key, long DefValue, const char* Filename) {
  char LocalBuffer[64];
  int len = ini_gets(Section, Key, "", LocalBuffer, sizeof LocalBuffer, Filename);
  return len == 0 ? DefValue : getl_clamped(LocalBuffer);
}

float ini_getf(const char* Section, const char* Key, float DefValue, const char* Filename) {
  char LocalBuffer[64];
  int len = ini_gets(Section, Key, "", LocalBuffer, sizeof LocalBuffer, Filename);
  return len == 0 ? DefValue : static_cast<float>(strtod(LocalBuffer, nullptr));
}

int ini_getbool(const char* Section, const char* Key, int DefValue, const char* Filename) {
  char LocalBuffer[2] = "";
  ini_gets(Section, Key, "", LocalBuffer, sizeof LocalBuffer, Filename);
  switch (toupper(static_cast<unsigned char>(LocalBuffer[0]))) {
    case 'Y':
    case 'T':
    case '1':
      return 1;
    case 'N':
    case 'F':
    case '0':
      return 0;
    default:
      return DefValue;
  }
}

int ini_getsection(int idx, char* Buffer, int BufferSize, const char* Filename) {
  if (Buffer == nullptr || BufferSize <= 0 || idx < 0) return 0;
  bool found = false;
  FILE* fp = fopen(Filename, "rb");
  if (fp) {
    found = getkeystring(fp, nullptr, nullptr, idx, -1, Buffer, BufferSize, nullptr);
    fclose(fp);
  }
  if (!found) *Buffer = '\0';
  return static_cast<int>(strlen(Buffer));
}

int ini_getkey(const char* Section, int idx, char* Buffer, int BufferSize, const char* Filename) {
  if (Buffer == nullptr || BufferSize <= 0 || idx < 0) return 0;
  bool found = false;
  FILE* fp = fopen(Filename, "rb");
  if (fp) {
    found = getkeystring(fp, Section, nullptr, -1, idx, Buffer, BufferSize, nullptr);
    fclose(fp);
  }
  if (!found) *Buffer = '\0';
  return static_cast<int>(strlen(Buffer));
}

int ini_browse(INI_CALLBACK Callback, void* UserData, const char* Filename) {
  if (Callback == nullptr) return 0;
  FILE* fp = fopen(Filename, "rb");
  if (!fp) return 0;
  // One buffer: the section name, its NUL, then the line read behind it.
  char LocalBuffer[INI_BUFFERSIZE];
  LocalBuffer[0] = '\0';
  size_t seclen = 0;
  for (;;) {
    char* linep = LocalBuffer + seclen + 1;
    int room = INI_BUFFERSIZE - static_cast<int>(seclen + 1);
    if (!read_line(linep, room, fp)) break;
    Line line = classify(linep);
    if (line.kind == LINE_HEADER) {
      line.name[line.namelen] = '\0';
      ini_strncpy(LocalBuffer, line.name, INI_BUFFERSIZE, QUOTE_NONE);
      seclen = strlen(LocalBuffer);
      continue;
    }
    if (line.sep == nullptr) continue;  // not a key line
    char* valuep = skipleading(line.sep + 1);
    line.name[line.namelen] = '\0';
    ini_strncpy(linep, line.name, static_cast<size_t>(room), QUOTE_NONE);
    size_t keylen = strlen(linep);
    quote_option quotes;
    valuep = cleanstring(valuep, &quotes);
    char* dest = linep + keylen + 1;
    ini_strncpy(dest, valuep, static_cast<size_t>(room) - keylen - 1, quotes);
    if (!Callback(LocalBuffer, linep, dest, UserData)) break;
  }
  fclose(fp);
  return 1;
}

int ini_puts(const char* Section, const char* Key, const char* Value, const char* Filename) {
  char LocalBuffer[INI_BUFFERSIZE];
  char tempname[INI_BUFFERSIZE];
  const bool set = Key != nullptr && Value != nullptr;
  if (!ini_tempname(tempname, Filename, sizeof tempname)) return 0;

  FILE* rfp = fopen(Filename, "rb");
  if (!rfp) {
    if (errno != ENOENT) return 0;
    return set ? create_with_key(Section, Key, Value, Filename, tempname, LocalBuffer) : 1;
  }
  int settled = try_short_cut(rfp, Section, Key, Value, Filename, LocalBuffer);
  if (settled >= 0) return settled;

  FILE* wfp = create_temp(tempname, Filename);
  if (!wfp) return 0;
  rfp = fopen(Filename, "rb");
  if (!rfp) {
    // The file vanished since the first read.
    fclose(wfp);
    unlink(tempname);
    return set ? create_with_key(Section, Key, Value, Filename, tempname, LocalBuffer) : 1;
  }
  Rewrite rw = {rfp, wfp, LocalBuffer, 0, 0, false};
  rewrite_with_edit(rw, Section, Key, Value);
  if (ferror(rfp)) rw.failed = true;
  fclose(rfp);
  return close_rename(wfp, rw.failed, tempname, Filename);
}

int ini_putl(const char* Section, const char* Key, long Value, const char* Filename) {
  char LocalBuffer[32];
  long2str(Value, LocalBuffer);
  return ini_puts(Section, Key, LocalBuffer, Filename);
}

int ini_putf(const char* Section, const char* Key, float Value, const char* Filename) {
  char LocalBuffer[64];
  int n = snprintf(LocalBuffer, sizeof LocalBuffer, "%f", static_cast<double>(Value));
  if (n < 0 || n >= static_cast<int>(sizeof LocalBuffer)) return 0;
  return ini_puts(Section, Key, LocalBuffer, Filename);
}
