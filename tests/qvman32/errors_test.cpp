// Status texts, including the downloader's range with and without a pending fatal report.
#include <gtest/gtest.h>

#include <string>

#include "libload/downloader.h"
#include "libstd/report.h"
#include "qvman32/errors.h"
#include "test_support.h"

namespace {

// With no fatal report pending, errorGetErrorString and qvmanGetErrorString must give the same
// text for every status listed.
TEST(StatusTexts, NamesUnknownsAndDownloaderErrors) {
  struct Case {
    std::uint32_t status;
    const char* text;
  };
  // Named codes come first, then the gaps between groups and the ends of the table, which fall
  // back to the unknown-code name; from 113 to 143 the text is the downloader's, and 134 and 143
  // show that it gives "Unknown error" for numbers it does not name.
  const Case cases[] = {
      {0, "statusSuccess"},
      {1, "statusInvalidHandle"},
      {6, "statusUnsupportedOnThisPlatform"},
      {8, "statusMajorVersionError"},
      {9, "statusMinorVersionError"},
      {10, "statusDeviceIoCtlFail"},
      {12, "statusUnknownComponent"},
      {14, "statusExecutableFileWrongEndianness"},
      {18, "statusStringBufferOverflow"},
      {19, "statusIncorrectParameter"},
      {49, "statusHalInitializationFail"},
      {51, "statusHalConnectInterruptFail"},
      {65, "statusEventInterruptRegistrationFail"},
      {81, "statusMemoryUnavailable"},
      {97, "statusMessageQueueEmptyError"},
      {145, "statusDebugNoDebugInformation"},
      {161, "statusNameSpaceNoMoreSlots"},
      {162, "statusNameSpaceLengthExceeded"},
      {164, "statusNameSpaceNameNonExistent"},
      {177, "statusVIntrObjectAllocFail"},
      {193, "statusSGBufferNoMoreEntries"},
      {199, "statusSGBufferInvalidPageTable"},
      {209, "statusChannelInterruptRegistrationFail"},
      {210, "statusChannelMailboxFullError"},
      // Gaps and ends.
      {20, "statusUnknownErrorCode"},
      {48, "statusUnknownErrorCode"},
      {52, "statusUnknownErrorCode"},
      {64, "statusUnknownErrorCode"},
      {112, "statusUnknownErrorCode"},
      {144, "statusUnknownErrorCode"},
      {200, "statusUnknownErrorCode"},
      {208, "statusUnknownErrorCode"},
      {211, "statusUnknownErrorCode"},
      {0xFFFFFFFF, "statusUnknownErrorCode"},
      // Downloader error = status - 112, in the downloader's words.
      {113, "unexpected error"},
      {114, "reading object failed"},
      {133, "shuffling boot requires load image unpacking"},
      {134, "Unknown error"},
      {143, "Unknown error"},
  };
  // A fatal report left by an earlier test would replace every text in 113..143, so it is cleared
  // before the table is checked.
  repClearLastFatalReport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_STREQ(errorGetErrorString(c.status), c.text);
    EXPECT_STREQ(qvmanGetErrorString(c.status), c.text);
  }
}

TEST(StatusTexts, APendingFatalReportIsTheTextOfTheWholeDownloaderRange) {
  qvtest::TempDir dir;
  qvtest::writeFile(dir / "damaged", "this is no object file");
  QVDwnLdr_Object* object = nullptr;
  // Loading a file that is not an object file fails and leaves a fatal report pending, which is
  // the state this test needs.
  ASSERT_NE(QVDwnLdr_load_object_from_file((dir / "damaged").c_str(), nullptr, &object), QVDwnLdr_OK);
  const char* report = repGetLastFatalReport();
  ASSERT_TRUE(report != nullptr && report[0] != '\0');
  const std::string pending = report;

  // Every status from 113 to 143 inclusive, including those that would otherwise read "Unknown
  // error", gives the pending report.
  for (std::uint32_t status = 113; status <= 143; ++status) {
    SCOPED_TRACE(status);
    EXPECT_EQ(qvmanGetErrorString(status), pending);
  }
  // Outside the range the names stay.
  EXPECT_STREQ(qvmanGetErrorString(112), "statusUnknownErrorCode");
  // 145 lies just past the downloader range, so its name is unaffected by the pending report.
  EXPECT_STREQ(qvmanGetErrorString(145), "statusDebugNoDebugInformation");

  // Once the report is cleared, the downloader's own texts return: 114 is downloader error 2.
  repClearLastFatalReport();
  EXPECT_STREQ(qvmanGetErrorString(114), "reading object failed");
}

}  // namespace
