// errStr and permStr: the exact texts, trailing blanks included, and the
// texts of every value that has none of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <string>

#include "XantNLM.h"

namespace {

TEST(StringsTest, ErrStrOfEveryStatus) {
  struct Row {
    XantStatus status;
    const char* text;
  };
  const Row rows[] = {
      {0, "XantNoErr"},
      {30003, "bogus err"},  // XantNotInitializedErr has no text
      {30013, "XantDBOpenErr"},
      {30023, "XantDBInvalidErr"},
      {30043, "XantDBStaleErr"},
      {30053, "XantDBFullErr"},
      {30063, "XantDBBoundsError"},
      {30083, "bogus err"},  // nor has XantDBHashIndexErr
      {31013, "XantDBInvalidRefErr"},
      {31023, "XantFileRecNotFound"},
      {31033, "XantProcRecNotFound"},
      {31043, "XantBRLRecNotFound"},
      {31053, "XantFileRecAlreadyExists"},
      {32013, "XantOpenDenied"},
      {32023, "XantLockConflict"},
      {35000, "XantParamErr"},
      {35013, "XantMemErr"},
      {35023, "XantSysErr"},
      {39993, "XantMiscErr"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(std::string(row.text), errStr(row.status));
  }
  // The enumerators carry the values of the table.
  EXPECT_EQ(30003, XantNotInitializedErr);
  EXPECT_EQ(30083, XantDBHashIndexErr);
  EXPECT_EQ(39993, XantMiscErr);
}

TEST(StringsTest, ErrStrOfValuesWithoutAText) {
  // The internal retry result, values next to real codes, errno values that
  // the open calls pass through, and the extremes.
  for (XantStatus status : {1, -1, 35, 30000, 30012, 30014, 35001, 39994, ENOENT, EACCES,
                            EWOULDBLOCK, -30013, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(std::string("bogus err"), errStr(status));
  }
}

// Every value of the low byte, and values whose bits beyond 32 must not
// count: the value is taken as unsigned 32 bits.
TEST(StringsTest, PermStrOfEveryPermissionValue) {
  const std::map<uint32_t, std::string> texts = {
      {0x01, "Read"},
      {0x02, "Write"},
      {0x03, "Read|Write"},
      {0x11, "Read|DenyRead "},
      {0x12, "Write|DenyRead "},
      {0x13, "Read|Write|DenyRead "},
      {0x21, "Read|DenyWrite"},
      {0x22, "Write|DenyWrite"},
      {0x23, "Read|Write|DenyWrite"},
      {0x31, "Read|DenyRead|DenyWrite "},
      {0x32, "Write|DenyRead|DenyWrite "},
      {0x33, "Read|Write|DenyRead|DenyWrite "},
  };
  for (uint32_t value = 0; value <= 0x1ff; ++value) {
    SCOPED_TRACE(value);
    auto it = texts.find(value);
    EXPECT_EQ(it != texts.end() ? it->second : std::string("bogus permissions"),
              permStr(static_cast<long>(value)));
  }
  static_assert(sizeof(long) == 8, "the cases below need a 64-bit long");
  struct Wide {
    long value;
    const char* text;
  };
  const Wide wide[] = {
      {-1L, "bogus permissions"},
      {0x100000001L, "Read"},
      {0x7fffffff00000033L, "Read|Write|DenyRead|DenyWrite "},
      {LONG_MIN | 0x21, "Read|DenyWrite"},
      {0x80000001L, "bogus permissions"},
      {0x10000L | 0x3, "bogus permissions"},
  };
  for (const Wide& w : wide) {
    SCOPED_TRACE(w.value);
    EXPECT_EQ(std::string(w.text), permStr(w.value));
  }
}

TEST(StringsTest, PermissionBitsAndTheirTexts) {
  EXPECT_EQ(std::string("Read"), permStr(XantRead));
  EXPECT_EQ(std::string("Write|DenyRead "), permStr(XantWrite | XantDenyRead));
  EXPECT_EQ(std::string("bogus permissions"), permStr(XantDenyRead | XantDenyWrite));
}

}  // namespace

namespace {

TEST(StringsTest, StatusNameOfEveryCode) {
  struct Row {
    XantStatus status;
    const char* name;
  };
  const Row rows[] = {
      {XantNoErr, "XantNoErr"},
      {XantNotInitializedErr, "XantNotInitializedErr"},
      {XantDBHashIndexErr, "XantDBHashIndexErr"},
      {XantLockConflict, "XantLockConflict"},
      {32033, "XantDeadlockErr"},
      {32043, "XantWaitCanceled"},
      {XantSessionLostErr, "XantSessionLostErr"},
      {XantMiscErr, "XantMiscErr"},
      {ENOENT, "errno 2 (No such file or directory)"},
      {EACCES, "errno 13 (Permission denied)"},
      {-1, "unknown status -1"},
      {30000, "unknown status 30000"},
      {INT32_MIN, "unknown status -2147483648"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(std::string(row.name), XantStatusName(row.status));
  }
  // The new codes leave errStr's table as it was.
  EXPECT_EQ(std::string("bogus err"), errStr(XantDeadlockErr));
  EXPECT_EQ(std::string("bogus err"), errStr(XantWaitCanceled));
}

TEST(StringsTest, VersionOfTheLoadedLibraryIsTheHeaders) {
  EXPECT_EQ(std::string(XANT_VERSION_STRING), XantVersion());
}

}  // namespace
