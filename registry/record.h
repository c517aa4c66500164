// The registry's line format: four key digits, the cipher text of
// "name:password", four key digits, LF. Every record carries its own key.
// An IPv6 manager's name holds colons, so its record text is
// "[name]:password": no IPv4 name begins with a bracket, and none of an
// IPv6 name's characters is one.
#pragma once

#include <cstddef>
#include <string_view>

#include "cipher/key.h"
#include "protocol/limits.h"
#include "registry/lines.h"

/// Longest plain text "name:password" a record holds, before its pad.
inline constexpr std::size_t kPlainMax = 254;
/// Plain text buffer: the text, the pad space and a terminator.
inline constexpr std::size_t kPlainSize = 256;
/// Longest record line a writer forms, LF and terminator included.
inline constexpr std::size_t kRecordSize = 8 + kPlainMax / 2 * 3 + 2;
/// Records examined: only the first five lines of the registry count.
inline constexpr int kMaxRecords = 5;
/// Shortest line that can be a record: the key's eight digits.
inline constexpr std::size_t kKeyChars = 8;
/// Room for what decipher_record yields: the cipher text of a line that is
/// not overlong (at most kLineMax bytes with the key's eight digits around
/// it) deciphers to two bytes for every three symbols, and a terminator.
inline constexpr std::size_t kRecordPlainSize = (kLineMax - kKeyChars) / 3 * 2 + 1;
/// Buffer for a plain text masked for the log.
inline constexpr std::size_t kMaskedSize = 64;

/// Length of the line's text without its trailing CRs and LFs.
std::size_t line_content(const Line* line);

/// Takes a line apart: the key from its first and last four characters
/// into `key` (kSessionKeySize bytes), the text between them deciphered
/// into `plain` (kRecordPlainSize bytes). Returns 0, or -1 when the line is
/// no record: overlong, shorter than eight characters, holding a NUL, or
/// not deciphering under its key; `plain` is then not to be used.
[[nodiscard]] int decipher_record(const Line* line, char* key, char* plain);

/// Takes a record's plain text apart: a name in brackets (which holds a
/// colon) ends at the "]:" after it, any other name at the first colon.
/// Sets `name` to the name without brackets and returns the password (all
/// the rest), or null when the text has no such name.
const char* split_record(const char* plain, std::string_view* name);

/// The stored password when `plain` belongs to `manager` (split_record
/// finds that very name), else null.
const char* record_password(const char* plain, const char* manager);

/// Most bytes of password a record of `manager` holds: kPlainMax less the
/// name, its brackets when it holds a colon, and the colon after it. 0 for
/// a name that leaves no room.
std::size_t password_room(const char* manager);

/// The one rule every new password meets, whether it comes from the
/// network (registration, passwd) or from the host (agent -e, --enroll):
/// not empty, no control byte (below 0x20, DEL), no blank (space, tab) at
/// either end, as a session trims its argument. Returns null when
/// `password` passes, else what is wrong with it. Its length is
/// password_room's to judge.
const char* password_fault(const char* password);

/// Forms the record of `manager` (in brackets when the name holds a colon)
/// and `password` under a key drawn with make_session_key, LF included,
/// into `out` (kRecordSize bytes). Returns its length, or -1 when the plain
/// text is longer than kPlainMax bytes.
[[nodiscard]] int make_record(const char* manager, const char* password, char* out);

/// Forms the record of an already formed plain text, as make_record does.
[[nodiscard]] int make_plain_record(const char* plain, char* out);

/// Writes `plain` for the log into `out` (kMaskedSize bytes): the name as
/// the record holds it, then ":" and the mask; the mask alone when the text
/// has no name (split_record).
void mask_plain(const char* plain, char* out);

/// True when the passwords `stored` and `given` are the same text. The
/// time taken follows the length of `given` alone, never where or whether
/// the texts differ, so that a peer cannot find a password byte by byte.
bool password_equal(const char* stored, const char* given);
