// The allow-list: which texts -a and -i take, and which peers a list lets in.
#include "agent/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/strict_modes.h"
#include "testing/inventory.h"

namespace {

// Parses a test address; a refused text marks the test failed but the helper still returns
// whatever `a` then holds, so the caller's check goes on.
IpAddress Addr(const char* text) {
  IpAddress a;
  EXPECT_EQ(0, address_parse(text, &a)) << text;
  return a;
}

}  // namespace

// ParseListenAddress takes only a plain IPv4 or IPv6 text: prefixes, zones, brackets, names, short
// IPv4 forms and the mapped form are all refused with -1.
TEST(AccessParse, ListenAddressesOfBothFamilies) {
  struct Case {
    const char* text;
    int family;  // 0: refused
  } cases[] = {
      {"127.0.0.1", AF_INET}, {"0.0.0.0", AF_INET},      {"::1", AF_INET6},
      {"::", AF_INET6},       {"2001:db8::7", AF_INET6}, {"", 0},
      {"127.1", 0},           {"127.0.0.0/8", 0},        {"fe80::1%eth0", 0},
      {"[::1]", 0},           {"::ffff:127.0.0.1", 0},   {"::1/128", 0},
      {"localhost", 0},       {"0x7f.0.0.1", 0},
  };
  for (const Case& c : cases) {
    IpAddress a;
    EXPECT_EQ(c.family != 0 ? 0 : -1, ParseListenAddress(c.text, &a)) << "'" << c.text << "'";
    // On a refusal `out` is left untouched, so the family compared here is the one `a` held before
    // the call.
    EXPECT_EQ(c.family, a.family) << "'" << c.text << "'";
  }
}

// Each case starts from a list with one IPv4 and one IPv6 entry, so a refusal must leave exactly
// those two entries and one run of each family.
TEST(AccessParse, InvalidListsLeaveTheListAsItWas) {
  struct Case {
    const char* text;
    int bad_item;
  } cases[] = {
      {"", 1},
      {",", 1},
      {"10.0.0.1,", 2},
      {",10.0.0.1", 1},
      {"10.0.0.1,,10.0.0.2", 2},
      {"10.0.0.0/", 1},
      {"10.0.0.0/33", 1},
      {"10.0.0.0/-1", 1},
      {"10.0.0.0/+8", 1},
      {"10.0.0.0/008", 1},
      {"10.0.0.0/8/8", 1},
      {"/8", 1},
      {"10.0.0.1 ,10.0.0.2", 1},
      {"10.0.0.1;10.0.0.2", 1},
      {"10.0.0.1,example.org", 2},
      {"123.123.123.123/32x", 1},
      {"::1,fe80::1%eth0", 2},  // a zone
      {"fe80::/10%eth0", 1},
      {"2001:db8::/129", 1},  // a prefix over 128
      {"2001:db8::/0128", 1},
      {"::/", 1},
      {"::ffff:10.0.0.1", 1},  // an IPv4 address given as IPv6
      {"::ffff:0:0/96", 1},
      {"10.0.0.1,[::1]", 2},
      {"2001:db8::1:", 1},
      {"1:2:3:4:5:6:7:8:9", 1},
  };
  for (const Case& c : cases) {
    AllowList list;
    ASSERT_EQ(0, AddAllowed(&list, "192.168.1.1,2001:db8::1"));
    int bad = -1;
    EXPECT_EQ(-1, AddAllowed(&list, c.text, &bad)) << "'" << c.text << "'";
    EXPECT_EQ(c.bad_item, bad) << "'" << c.text << "'";
    // The good prefix of a bad list is not kept either.
    EXPECT_EQ(2, list.count) << c.text;
    EXPECT_EQ(1u, list.v4.size()) << c.text;
    EXPECT_EQ(1u, list.v6.size()) << c.text;
    EXPECT_FALSE(IsAllowed(&list, Addr("10.0.0.1"))) << c.text;
  }
}

// Worked mask: "2001:db8::8000:0:0:0/65" keeps the top 65 bits, the 65th being the top bit of the
// fifth group, so a fifth group of ffff matches and 7fff does not.
TEST(AccessMatch, PeersAgainstListsOfBothFamilies) {
  struct Case {
    // Several entries stand for several -a options, added one after the other to the same list.
    std::vector<const char*> lists;  // one per -a
    const char* peer;
    bool allowed;
  } cases[] = {
      {{"127.0.0.2"}, "127.0.0.2", true},
      {{"127.0.0.2"}, "127.0.0.3", false},
      {{"127.0.0.2/32"}, "127.0.0.2", true},
      {{"127.0.0.0/24"}, "127.0.0.255", true},
      {{"127.0.0.0/24"}, "127.0.1.0", false},
      {{"127.0.0.77/24"}, "127.0.0.5", true},  // host bits ignored
      {{"127.0.0.0/8"}, "128.0.0.1", false},
      {{"10.1.0.0/16,192.168.5.7"}, "10.1.200.3", true},
      {{"10.1.0.0/16,192.168.5.7"}, "10.2.0.1", false},
      {{"127.0.0.2", "127.0.0.4"}, "127.0.0.4", true},  // lists add up
      {{"127.0.0.2", "127.0.0.4"}, "127.0.0.3", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "::1", false},
      {{"255.255.255.255"}, "255.255.255.255", true},
      {{"10.0.0.0/31"}, "10.0.0.1", true},
      {{"10.0.0.0/31"}, "10.0.0.2", false},
      {{"::1"}, "::1", true},
      {{"::1"}, "::2", false},
      {{"::1"}, "0.0.0.1", false},  // same low bits, another family
      {{"0:0::1"}, "::1", true},
      {{"2001:db8::/32"}, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {{"2001:db8::/32"}, "2001:db9::", false},
      {{"2001:db8::/32"}, "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {{"2001:db8:1:2:3:4:5:6/48"}, "2001:db8:1:ffff::", true},  // host bits ignored
      {{"2001:db8:1:2:3:4:5:6/48"}, "2001:db8:2::", false},
      {{"2001:db8::8000:0:0:0/65"}, "2001:db8:0:0:ffff::", true},
      {{"2001:db8::8000:0:0:0/65"}, "2001:db8:0:0:7fff::", false},
      {{"::/0"}, "2001:db8::1", true},
      {{"::/0"}, "10.0.0.1", false},
      {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       true},
      {{"127.0.0.1,::1"}, "::1", true},
      {{"127.0.0.1,::1"}, "127.0.0.1", true},
      {{"127.0.0.1", "::1,10.0.0.0/8"}, "10.9.9.9", true},
      {{"127.0.0.1", "::1,10.0.0.0/8"}, "::10.9.9.9", false},
      {{"::1"}, "::ffff:0.0.0.1", false},
  };
  for (const Case& c : cases) {
    AllowList list;
    for (const char* text : c.lists) ASSERT_EQ(0, AddAllowed(&list, text)) << text;
    EXPECT_EQ(c.allowed, IsAllowed(&list, Addr(c.peer))) << c.lists[0] << " " << c.peer;
  }
}

TEST(AccessMatch, OverlappingAndTouchingNetworksMergeIntoOneRun) {
  struct Case {
    const char* list;
    std::size_t v4_runs;
    std::size_t v6_runs;
    std::vector<const char*> in;
    std::vector<const char*> out;
  } cases[] = {
      // A host inside a network, given before and after it.
      {"10.0.0.5,10.0.0.0/24,10.0.0.9", 1, 0, {"10.0.0.0", "10.0.0.255"}, {"10.0.1.0"}},
      // Neighbours join; a gap keeps two runs.
      {"10.0.0.2,10.0.0.1,10.0.0.3,10.0.0.7",
       2,
       0,
       {"10.0.0.1", "10.0.0.3", "10.0.0.7"},
       {"10.0.0.0", "10.0.0.4", "10.0.0.6", "10.0.0.8"}},
      // A network that covers the ones before it.
      {"10.1.0.0/16,10.2.0.0/16,10.0.0.0/8", 1, 0, {"10.200.0.1"}, {"11.0.0.0", "9.255.255.255"}},
      // The family's last address merges without wrapping to the first.
      {"255.255.255.255,255.255.255.254,0.0.0.0",
       2,
       0,
       {"255.255.255.254", "0.0.0.0"},
       {"0.0.0.1", "255.255.255.253"}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,::,ffff::/16",
       0,
       2,
       {"ffff::1", "::"},
       {"::1", "fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {"2001:db8::/33,2001:db8:8000::/33,::1",
       0,
       2,
       {"2001:db8:8000::1", "2001:db8::"},
       {"2001:db9::", "::2"}},
  };
  for (const Case& c : cases) {
    AllowList list;
    ASSERT_EQ(0, AddAllowed(&list, c.list)) << c.list;
    // In the ffff case the sorted runs are [::], [ffff::, all ones] and [all ones]; the previous
    // run already ends at the family's last address, so the guard joins the third without
    // computing last+1, which would wrap to 0 and leave a third run.
    EXPECT_EQ(c.v4_runs, list.v4.size()) << c.list;
    EXPECT_EQ(c.v6_runs, list.v6.size()) << c.list;
    for (const char* peer : c.in)
      EXPECT_TRUE(IsAllowed(&list, Addr(peer))) << c.list << " " << peer;
    for (const char* peer : c.out)
      EXPECT_FALSE(IsAllowed(&list, Addr(peer))) << c.list << " " << peer;
  }
}

// Every entry must stay its own run, since the run count equals the entry count; a merge that
// joined two would break that equality.
TEST(AccessMatch, ALargeInventoryFindsEveryEntryAndNothingBetween) {
  constexpr int kEntries = 100000;
  AllowList list;
  std::string text = testing_support::allow_inventory(kEntries, 7);
  // Given in pieces, as several -a options are.
  std::size_t half = text.find(',', text.size() / 2);
  // The second half goes in first, so the merge also has to order runs that arrive after later
  // ones.
  ASSERT_EQ(0, AddAllowed(&list, text.substr(half + 1).c_str()));
  ASSERT_EQ(0, AddAllowed(&list, text.substr(0, half).c_str()));
  EXPECT_EQ(kEntries, list.count);
  EXPECT_EQ(static_cast<std::size_t>(kEntries), list.v4.size() + list.v6.size());
  char peer[64];
  // For each index the helper gives a peer that must be admitted and, with false, one that must be
  // refused, which tests both ends of every run found by the binary search.
  for (int i = 0; i < kEntries; ++i) {
    testing_support::inventory_peer(i, 7, true, peer);
    ASSERT_TRUE(IsAllowed(&list, Addr(peer))) << peer;
    testing_support::inventory_peer(i, 7, false, peer);
    ASSERT_FALSE(IsAllowed(&list, Addr(peer))) << peer;
  }
}

// AddAllowed counts items before parsing each one and refuses as soon as count plus items exceeds
// kAllowMax, reporting item 0.
TEST(AccessParse, TheListStopsAtItsBoundAndSaysSo) {
  AllowList list;
  list.count = kAllowMax - 2;  // as if filled before
  int bad = -1;
  // Three entries on top of kAllowMax-2 would make kAllowMax+1: refused, count unchanged.
  EXPECT_EQ(-1, AddAllowed(&list, "10.0.0.1,10.0.0.2,10.0.0.3", &bad));
  EXPECT_EQ(0, bad);
  EXPECT_EQ(kAllowMax - 2, list.count);
  // Two entries reach kAllowMax exactly, which the bound still takes.
  EXPECT_EQ(0, AddAllowed(&list, "10.0.0.1,::1"));
  EXPECT_EQ(kAllowMax, list.count);
  EXPECT_EQ(-1, AddAllowed(&list, "10.0.0.9", &bad));
  EXPECT_EQ(0, bad);
}

// With empty run vectors upper_bound returns begin, so InRuns answers false for any key.
TEST(AccessMatch, EmptyListAllowsNobodyByItself) {
  // The listener treats an empty list as "no -a"; the table itself matches nothing.
  AllowList list;
  EXPECT_FALSE(IsAllowed(&list, Addr("127.0.0.1")));
  EXPECT_FALSE(IsAllowed(&list, Addr("::1")));
  ASSERT_EQ(0, AddAllowed(&list, "::/0,0.0.0.0/0"));
  // An address of neither family falls through both tests in IsAllowed and is refused even by the
  // /0 networks of both families.
  EXPECT_FALSE(IsAllowed(&list, IpAddress{}));  // no address at all
}

TEST(AccessFile, LinesCommentsAndTheLineAtFault) {
  struct Case {
    const char* text;
    // Here 0 means accepted; from AddAllowedText itself a 0 means more than kAllowMax entries.
    int bad_line;     // 0: accepted
    int count;        // entries when accepted
    const char* in;   // an address let in, or null
    const char* out;  // one kept out, or null
  } cases[] = {
      {"", 0, 0, nullptr, "127.0.0.1"},  // a file with nothing lets nobody in
      {"# only a comment\n\n   \n", 0, 0, nullptr, "127.0.0.1"},
      {"10.0.0.7\n", 0, 1, "10.0.0.7", "10.0.0.8"},
      {"  10.1.0.0/16   # the office\r\n::1\n", 0, 2, "::1", "::2"},
      {"10.0.0.7\n2001:db8::/32\n", 0, 2, "2001:db8::9", "10.0.0.6"},
      {"10.0.0.7,10.0.0.9\n", 0, 2, "10.0.0.9", "10.0.0.8"},
      {"10.0.0.7", 0, 1, "10.0.0.7", nullptr},  // no final line end
      {"10.0.0.7\nmanager.example\n", 2, 0, nullptr, nullptr},
      {"# a\n\n10.0.0.7/33\n", 3, 0, nullptr, nullptr},
      {"::ffff:10.0.0.1\n", 1, 0, nullptr, nullptr},
      {"10.0.0.7 10.0.0.8\n", 1, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    AllowList list;
    // The list holds one entry before the text, so a refusal must keep count at 1 and an
    // acceptance adds the text's entries to it.
    ASSERT_EQ(0, AddAllowed(&list, "192.0.2.1"));
    int bad = -1;
    int rc = AddAllowedText(&list, c.text, &bad);
    EXPECT_EQ(c.bad_line == 0 ? 0 : -1, rc) << "'" << c.text << "'";
    if (rc != 0) {
      EXPECT_EQ(c.bad_line, bad) << "'" << c.text << "'";
      EXPECT_EQ(1, list.count) << "a refused file left the list as it was";
      continue;
    }
    EXPECT_EQ(1 + c.count, list.count) << "'" << c.text << "'";
    // Even a text with no entry sets restricts, so an empty file lets nobody in rather than
    // everybody.
    EXPECT_TRUE(list.restricts);
    EXPECT_TRUE(IsAllowed(&list, Addr("192.0.2.1")));
    if (c.in != nullptr) {
      EXPECT_TRUE(IsAllowed(&list, Addr(c.in))) << c.in;
    }
    if (c.out != nullptr) {
      EXPECT_FALSE(IsAllowed(&list, Addr(c.out))) << c.out;
    }
  }
}

// LoadAllowFile checks the folder before opening the file, so a folder writable by others is
// refused whatever the file's modes; a missing file ends with 64 and strerror's text.
TEST(AccessFile, OwnerAndModesOfTheFileAndItsFolder) {
  std::string pattern = ::testing::TempDir() + "access-file-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern.data()));
  std::string dir = pattern, path = dir + "/managers.allow";
  struct Case {
    mode_t dir_mode, file_mode;
    bool write;  // the file exists
    int status;
    const char* says;
  } cases[] = {
      {0755, 0644, true, 0, ""},
      {0700, 0600, true, 0, ""},
      {0755, 0664, true, 13, "managers.allow: writable by others than its owner (uid "},
      {0755, 0646, true, 13, "writable by others"},
      {0775, 0644, true, 13, ": writable by others than its owner"},
      {0777, 0644, true, 13, ": writable by others than its owner"},
      {0755, 0644, false, 64, "No such file"},
  };
  for (const Case& c : cases) {
    unlink(path.c_str());
    if (c.write) {
      FILE* f = fopen(path.c_str(), "w");
      ASSERT_NE(nullptr, f);
      fputs("10.0.0.7\n", f);
      fclose(f);
      chmod(path.c_str(), c.file_mode);
    }
    chmod(dir.c_str(), c.dir_mode);
    AllowList list;
    char why[512] = "";
    // geteuid() makes the temporary folder and file count as the agent's own user's.
    EXPECT_EQ(c.status, LoadAllowFile(&list, path.c_str(), geteuid(), why)) << why;
    EXPECT_NE(nullptr, strstr(why, c.says)) << why;
    // The entry is in the list only when the load returned 0; a refused file adds nothing.
    EXPECT_EQ(c.status == 0, IsAllowed(&list, Addr("10.0.0.7")));
  }
  unlink(path.c_str());
  rmdir(dir.c_str());
}

// What -T's folder, its files and -A's file may be: root's or the agent's
// own user's, written by nobody else, a key read by nobody else.
TEST(StrictModes, OwnersAndModesByKind) {
  // Owner and modes come from a made-up stat, so no file is touched; 99 is any user other than
  // root and kSelf.
  constexpr uid_t kSelf = 1234;
  struct Case {
    StrictKind kind;
    mode_t mode;  // type and permissions
    uid_t owner;
    const char* says;  // null: accepted
  } cases[] = {
      {StrictKind::kFolder, S_IFDIR | 0755, 0, nullptr},
      {StrictKind::kFolder, S_IFDIR | 0700, kSelf, nullptr},
      {StrictKind::kFolder, S_IFDIR | 0775, 0, "writable by others than its owner"},
      {StrictKind::kFolder, S_IFDIR | 01777, 0, "writable by others than its owner"},
      {StrictKind::kFolder, S_IFDIR | 0755, 99, "owned by another user than root"},
      {StrictKind::kFolder, S_IFREG | 0755, 0, "not a folder"},
      {StrictKind::kFile, S_IFREG | 0644, 0, nullptr},
      {StrictKind::kFile, S_IFREG | 0444, kSelf, nullptr},
      {StrictKind::kFile, S_IFREG | 0666, 0, "writable by others than its owner"},
      {StrictKind::kFile, S_IFREG | 0620, 0, "writable by others than its owner"},
      {StrictKind::kFile, S_IFREG | 0644, 99, "owned by another user than root"},
      {StrictKind::kFile, S_IFLNK | 0777, 0, "not a regular file"},
      {StrictKind::kSecret, S_IFREG | 0600, 0, nullptr},
      {StrictKind::kSecret, S_IFREG | 0400, kSelf, nullptr},
      {StrictKind::kSecret, S_IFREG | 0640, 0, "a key readable by others than its owner"},
      {StrictKind::kSecret, S_IFREG | 0604, 0, "a key readable by others than its owner"},
      {StrictKind::kSecret, S_IFREG | 0600, 99, "owned by another user than root"},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.owner;
    char why[256] = "";
    // A refusal message must begin with the path followed by ": ".
    int rc = CheckStrictModes("/etc/x", st, c.kind, kSelf, why);
    std::string label = std::to_string(static_cast<int>(c.kind)) + " " + std::to_string(c.mode);
    EXPECT_EQ(c.says == nullptr ? 0 : -1, rc) << label;
    if (c.says != nullptr) {
      EXPECT_EQ(0, strncmp(why, "/etc/x: ", 8)) << why;
      EXPECT_NE(nullptr, strstr(why, c.says)) << label << ": " << why;
    }
  }
}
