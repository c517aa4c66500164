// The record text's two forms, "name:password" and "[name]:password", and
// the password comparison.
#include "registry/record.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_records.h"

using registry_testing::PlainOf;

namespace {

TEST(RegistryRecord, SplitFindsTheNameOfEitherForm) {
  struct Case {
    const char* plain;
    const char* name;      // null: no name
    const char* password;  // when there is one
  } cases[] = {
      {"10.0.0.1:pw", "10.0.0.1", "pw"},
      {"10.0.0.1:a:b:", "10.0.0.1", "a:b:"},
      {"10.0.0.1:", "10.0.0.1", ""},
      {":pw", "", "pw"},
      {"[::1]:pw", "::1", "pw"},
      {"[2001:db8::1]:]:[x]:", "2001:db8::1", "]:[x]:"},
      {"[::1]:", "::1", ""},
      {"[]:pw", nullptr, nullptr},  // brackets only around a name with a colon
      {"[1.2.3.4]:pw", nullptr, nullptr},
      {"[::1]pw", nullptr, nullptr},  // a bracket not followed by the colon
      {"[::1:pw", nullptr, nullptr},
      {"10.0.0.1", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // A sentinel value: a found case whose name split_record failed to set would compare "unset"
    // against the expected name and fail.
    std::string_view name = "unset";
    const char* password = split_record(c.plain, &name);
    // No name means only a null return is checked; `name` is then left unexamined.
    if (c.name == nullptr) {
      EXPECT_EQ(nullptr, password) << c.plain;
      continue;
    }
    ASSERT_NE(nullptr, password) << c.plain;
    EXPECT_EQ(c.name, name) << c.plain;
    EXPECT_STREQ(c.password, password) << c.plain;
  }
}

TEST(RegistryRecord, PasswordBelongsOnlyToTheWholeName) {
  struct Case {
    const char* plain;
    const char* manager;
    const char* password;  // null: not the manager's
  } cases[] = {
      {"10.0.0.1:pw", "10.0.0.1", "pw"},
      {"10.0.0.12:pw", "10.0.0.1", nullptr},
      {"10.0.0.1:pw", "10.0.0.12", nullptr},
      {"[::1]:a:b", "::1", "a:b"},
      {"[::1]:a:b", "::", nullptr},
      {"[::1]:a:b", "[::1]", nullptr},
      {"[::12]:pw", "::1", nullptr},
      // An IPv6 name never matches a text without brackets, and the reverse.
      {"::1:pw", "::1", nullptr},
      {"::1:pw", "", ":1:pw"},  // read as any text without brackets is
      {"[1.2.3.4]:pw", "1.2.3.4", nullptr},
  };
  for (const auto& c : cases) {
    const char* got = record_password(c.plain, c.manager);
    if (c.password == nullptr) {
      EXPECT_EQ(nullptr, got) << c.plain << " for " << c.manager;
    } else {
      ASSERT_NE(nullptr, got) << c.plain << " for " << c.manager;
      EXPECT_STREQ(c.password, got) << c.plain;
    }
  }
}

TEST(RegistryRecord, ARecordHoldsThePasswordRoomAndNoMore) {
  const char* longest_v6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  struct Case {
    const char* manager;
    std::size_t room;
    const char* form;  // the record's text with password "p"
  } cases[] = {
      {"10.0.0.1", 245, "10.0.0.1:p"},
      {"255.255.255.255", 238, "255.255.255.255:p"},
      {"::1", 248, "[::1]:p"},
      {longest_v6, 212, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.room, password_room(c.manager)) << c.manager;
    char out[kRecordSize];
    ASSERT_GT(make_record(c.manager, "p", out), 0) << c.manager;
    EXPECT_EQ(c.form, PlainOf(out)) << c.manager;
    // `fits` makes a plain text of exactly kPlainMax bytes, which must round-trip; `over` makes
    // 255 bytes, which make_record refuses with -1.
    std::string fits(c.room, 'x'), over(c.room + 1, 'x');
    int len = make_record(c.manager, fits.c_str(), out);
    ASSERT_GT(len, 0) << c.manager;
    EXPECT_LT(static_cast<std::size_t>(len), kRecordSize);
    EXPECT_EQ(fits, record_password(PlainOf(out).c_str(), c.manager)) << c.manager;
    EXPECT_EQ(-1, make_record(c.manager, over.c_str(), out)) << c.manager;
  }
  // A 300-character name plus its colon is already past kPlainMax, so the room clamps to 0 instead
  // of wrapping around.
  EXPECT_EQ(0u, password_room(std::string(300, '1').c_str()));
}

// The masked name is cut from the plain text itself, so brackets stay; "[::1]secret" has no name
// under split_record and shows the mask alone.
TEST(RegistryRecord, MaskKeepsTheNameAsTheRecordHoldsIt) {
  struct Case {
    const char* plain;
    const char* masked;
  } cases[] = {
      {"10.0.0.1:secret", "10.0.0.1:********"},
      {"[2001:db8::1]:se:cr:et", "[2001:db8::1]:********"},
      {"[::1]secret", "********"},
      {"secret", "********"},
  };
  for (const auto& c : cases) {
    char out[kMaskedSize];
    mask_plain(c.plain, out);
    EXPECT_STREQ(c.masked, out) << c.plain;
  }
}

// The cases cover equal lengths that differ in one byte, prefixes in both directions, and empty
// texts. The last two differ only in the high bit, so each byte must be compared as an unsigned
// char.
TEST(RegistryRecord, PasswordEqualIsExactEquality) {
  const std::string long_a(300, 'a');
  struct Case {
    std::string stored;
    std::string given;
    bool equal;
  } cases[] = {
      {"secret", "secret", true},
      {"", "", true},
      {long_a, long_a, true},
      {"secret", "secreT", false},
      {"secret", "Secret", false},
      {"secret", "secre", false},
      {"secret", "secret!", false},
      {"secret", "", false},
      {"", "x", false},
      {"a:b", "a:b ", false},
      {long_a, long_a + "a", false},
      {long_a + "a", long_a, false},
      {"\xff\x80", "\xff\x80", true},
      {"\xff\x80", "\x7f\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.equal, password_equal(c.stored.c_str(), c.given.c_str()))
        << "'" << c.stored << "' against '" << c.given << "'";
  }
}

}  // namespace

// One rule for every new password, from the network or from the host.
TEST(RecordPassword, TheRuleForNewPasswords) {
  // The blank check runs before the control-byte scan, so "\ttab" is reported as a blank. A
  // trailing "\r" is not a blank, so it is reported as a control byte.
  struct Case {
    const char* password;
    const char* fault;  // null: taken
  } cases[] = {
      {"s3cret", nullptr},
      {"two words", nullptr},
      {"colon:and[brackets]", nullptr},
      {"caf\xc3\xa9", nullptr},  // UTF-8 beyond ASCII
      {"", "it is empty"},
      {" lead", "it begins or ends with a blank"},
      {"trail ", "it begins or ends with a blank"},
      {"\ttab", "it begins or ends with a blank"},
      {"esc\x1b[2J", "it holds a control byte"},
      {"cr\r", "it holds a control byte"},
      {"del\x7f", "it holds a control byte"},
  };
  for (const Case& c : cases) {
    const char* fault = password_fault(c.password);
    // A null fault means the password is accepted; otherwise the exact message text is compared.
    if (c.fault == nullptr) {
      EXPECT_EQ(nullptr, fault) << c.password;
    } else {
      ASSERT_NE(nullptr, fault) << c.password;
      EXPECT_STREQ(c.fault, fault) << c.password;
    }
  }
}
