// Server addresses, UIDs, query keys and wildcard matching: everything a
// user or a server hands over as text before it reaches a socket or a path.
#include <gtest/gtest.h>

#include "net/PacsServer.h"
#include "net/QueryKeys.h"

TEST(ServerAddress, BothKindsParseWithTheirDefaults) {
  TPacsServer s;
  std::string why;
  ASSERT_TRUE(ParseServerAddress("dicom://ORTHANC@127.0.0.1:4242", s, why)) << why;
  EXPECT_EQ(s.kind, TPacsKind::Dimse);
  EXPECT_EQ(s.calledAe, "ORTHANC");
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 4242);
  EXPECT_EQ(s.callingAe, "TAVROLEN");
  EXPECT_EQ(s.Describe(), "dicom://ORTHANC@127.0.0.1:4242");

  ASSERT_TRUE(ParseServerAddress("dicomweb+http://pacs.example:8042/dicom-web", s, why)) << why;
  EXPECT_EQ(s.kind, TPacsKind::DicomWeb);
  EXPECT_FALSE(s.tls);
  EXPECT_EQ(s.path, "/dicom-web/");
  EXPECT_EQ(s.port, 8042);

  ASSERT_TRUE(ParseServerAddress("dicomweb+https://[::1]/rs/", s, why)) << why;
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.host, "::1");
  EXPECT_EQ(s.port, 443);
  EXPECT_EQ(s.Describe(), "dicomweb+https://[::1]:443/rs/");

  // What the caller set before (user, calling AE) survives the parse.
  TPacsServer t;
  t.user = "alice";
  t.callingAe = "ME";
  ASSERT_TRUE(ParseServerAddress("dicom://A@h:104", t, why));
  EXPECT_EQ(t.user, "alice");
  EXPECT_EQ(t.callingAe, "ME");
}

TEST(ServerAddress, MalformedAddressesAreRefusedWithAReason) {
  const char* bad[] = {
      "http://host:80/",                      // not one of our schemes
      "dicom://host:104",                     // no AE title
      "dicom://@host:104",                    // empty AE title
      "dicom://WAY_TOO_LONG_AE_TITLE@h:104",  // more than 16 characters
      "dicom://AE@host",                      // no port
      "dicom://AE@host:0",
      "dicom://AE@host:70000",
      "dicom://AE@host:12x",
      "dicomweb+http://alice:secret@host/",  // credentials belong elsewhere
      "dicomweb+http://host/rs?x=1",
      "dicomweb+http://ho st/",
  };
  for (const char* a : bad) {
    TPacsServer s;
    std::string why;
    EXPECT_FALSE(ParseServerAddress(a, s, why)) << a;
    EXPECT_FALSE(why.empty()) << a;
    EXPECT_EQ(why.find("secret"), std::string::npos) << "a password must not be echoed: " << why;
  }
}

TEST(Uids, OnlyDigitsAndSingleDotsCanNameAFile) {
  for (const char* ok : {"1", "1.2.840.10008.5.1.4.1.1.2", "2.25.0123"})
    EXPECT_TRUE(IsValidUid(ok)) << ok;
  for (const char* bad : {"", ".", "1..2", ".1.2", "1.2.", "1/2", "../1", "1.2\\3", "1 2", "1.2.3a",
                          "1234567890123456789012345678901234567890123456789012345678901234567"})
    EXPECT_FALSE(IsValidUid(bad)) << bad;
  EXPECT_TRUE(IsValidAeTitle("ORTHANC"));
  EXPECT_FALSE(IsValidAeTitle("    "));
  EXPECT_FALSE(IsValidAeTitle("A\\B"));
}

TEST(QueryKeys, KeywordsAndTagsBothName) {
  TQueryKey k;
  std::string why;
  ASSERT_TRUE(ParseQueryKey("PatientID=123", k, why)) << why;
  EXPECT_EQ(k.keyword, "PatientID");
  EXPECT_EQ(k.value, "123");
  ASSERT_TRUE(ParseQueryKey("0020,000d=1.2.3", k, why)) << why;
  EXPECT_EQ(k.keyword, "StudyInstanceUID");
  ASSERT_TRUE(ParseQueryKey("StudyDate=20200101-20201231", k, why));
  EXPECT_EQ(k.value, "20200101-20201231");
  ASSERT_TRUE(ParseQueryKey("StudyDescription", k, why));
  EXPECT_TRUE(k.value.empty());
  EXPECT_FALSE(ParseQueryKey("PatientIdentity=1", k, why));
  EXPECT_NE(why.find("PatientIdentity"), std::string::npos);
  EXPECT_FALSE(ParseQueryKey("7777,7777=1", k, why));

  // The caller's keys follow the level's own, once.
  const auto keys = ReturnKeys(TQueryLevel::Series, {{"Modality", "CT"}, {"ProtocolName", ""}});
  EXPECT_EQ(keys.front(), "StudyInstanceUID");
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "Modality"), 1);
  EXPECT_EQ(keys.back(), "ProtocolName");
  EXPECT_EQ(TrimValue(" A \\ B\0"), "A\\B");
}

TEST(Wildcards, MatchAsArchivesMatch) {
  EXPECT_TRUE(WildcardMatch("DOE^J*", "DOE^JOHN", false));
  EXPECT_TRUE(WildcardMatch("D?E^JOHN", "DOE^JOHN", false));
  EXPECT_FALSE(WildcardMatch("DOE^J", "DOE^JOHN", false));
  EXPECT_TRUE(WildcardMatch("*", "", false));
  EXPECT_TRUE(WildcardMatch("doe*", "DOE^JOHN", true));
  EXPECT_FALSE(WildcardMatch("doe*", "DOE^JOHN", false));
  EXPECT_TRUE(WildcardMatch("*N", "X\\JOHN", false));            // any value of several
  EXPECT_TRUE(WildcardMatch("M?LLER", "M\xC3\xBCLLER", false));  // one character, two bytes
  EXPECT_TRUE(WildcardMatch("a*b*c", "aXXbYYbc", false));

  // What a URL query must escape becomes '?', so the server's matches are a
  // superset of the real ones and WildcardMatch narrows them.
  EXPECT_EQ(UrlSafeMatchValue("DOE^JOHN*"), "DOE?JOHN*");
  EXPECT_EQ(UrlSafeMatchValue("A B&C=D+E%"), "A?B?C?D?E?");
  EXPECT_EQ(UrlSafeMatchValue("M\xC3\xBCLLER"), "M?LLER");
  EXPECT_EQ(UrlSafeMatchValue("20200101-20201231"), "20200101-20201231");
}
