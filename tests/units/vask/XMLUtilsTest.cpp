/*
 * Drives TIniXMLFile through files in temporary folders and through XML text held in memory, and
 * checks both the values read back and the bytes left on disk. Sections are element paths
 * separated by backslashes, and values are attributes of those elements. Most file tests put the
 * writing object in its own block, because its destructor flushes pending changes and the file can
 * be judged only after that. Two parameterised suites repeat one round trip over text encodings
 * and over symbolic links. The remaining tests cover failed writes, concurrent writers and folders
 * without write permission.
 */
#include "vask/XMLUtils.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "vask/Logger.h"
#include "vask/TextUtils.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own and a path in it. No file exists at that path until a test
// writes one.
class IniXMLFile : public ::testing::Test {
 protected:
  // Must stay declared before the path, whose initialiser calls dir.Path(); members are
  // initialised in declaration order.
  testsupport::TempDir dir;
  std::string file = (dir.Path() / "settings.xml").string();
};

TEST_F(IniXMLFile, WritesNothingWithoutChangesAndAConfDocumentAfterOne) {
  {
    // Reading a missing key must not mark the object as changed, otherwise its destructor would
    // create the file that the next check expects to be absent.
    TIniXMLFile ini(file);
    EXPECT_EQ(ini.ReadString("a", "b", "x"), "x");
  }
  EXPECT_FALSE(fs::exists(file));
  {
    // The write reaches the disk when this block ends, so the text is read only after the closing
    // brace.
    TIniXMLFile ini(file);
    ini.WriteString("database\\backup", "path", "/b");
  }
  const std::string text = testsupport::ReadFile(file);
  EXPECT_NE(text.find("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>"), std::string::npos) << text;
  EXPECT_NE(text.find("<conf>"), std::string::npos) << text;
  TIniXMLFile back(file);
  EXPECT_EQ(back.ReadString("database\\backup", "path", ""), "/b");
  EXPECT_EQ(back.ReadString("\\\\database\\backup", "path", ""), "/b");  // leading backslashes are ignored
  EXPECT_FALSE(back.SectionExists("database"));                          // holds only a child element
  EXPECT_TRUE(back.SectionExists("database\\backup"));
}

// A stored value and the default for a missing key are both trimmed, but a missing section hands
// the default back untouched: " d " becomes "d" in the first case and stays " d " in the second.
TEST_F(IniXMLFile, ReadStringTrimsExceptTheDefaultOfAMissingSection) {
  auto ini = TIniXMLFile::CreateFromXML("<conf><s k=\"  v  \"/></conf>");
  EXPECT_EQ(ini->ReadString("s", "k", ""), "v");
  EXPECT_EQ(ini->ReadString("s", "k", "", false), "  v  ");
  EXPECT_EQ(ini->ReadString("s", "missing", " d "), "d");
  EXPECT_EQ(ini->ReadString("nosection", "k", " d "), " d ");
  EXPECT_FALSE(ini->Modified());  // reads create nothing
}

TEST_F(IniXMLFile, TypedValuesUseTheirTextForms) {
  // Without a file name the object works purely in memory, so the destructor has no target to
  // write.
  TIniXMLFile ini;
  ini.WriteBool("s", "b", true);
  ini.WriteInteger("s", "i", -42);
  // 1LL << 40 is 1099511627776, too large for 32 bits, so a narrowing anywhere on the way would
  // show in the text.
  ini.WriteInt64("s", "l", 1LL << 40);
  ini.WriteFloat("s", "f", 1.5);
  // A TDateTime counts days in its whole part and the time of day in its fraction, so adding an
  // encoded time to an encoded date gives the combined moment.
  ini.WriteDateTime("s", "dt", EncodeDate(2024, 3, 5) + EncodeTime(7, 8, 9, 10));
  ini.WriteDateTime("s", "zero", 0);
  // A negative date-time is stored as an empty text unless the caller allows it through the last
  // argument of the Ex variant, as the next line does.
  ini.WriteDateTime("s", "neg", -1.5);
  ini.WriteDateTimeEx("s", "negok", -1.5, true);
  // The added half day is noon; WriteDate drops it and stores the date alone.
  ini.WriteDate("s", "d", EncodeDate(2024, 3, 5) + 0.5);
  ini.WriteTime("s", "t", EncodeTime(7, 8, 9, 10));
  ini.WriteTimeEx("s", "tneg", -EncodeTime(1, 0, 0, 0), true);
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {{"b", "1"},
               {"i", "-42"},
               {"l", "1099511627776"},
               {"f", "1.5"},
               {"dt", "2024-03-05T07:08:09.010"},
               {"zero", "1899-12-30T00:00:00.000"},
               {"neg", ""},
               {"d", "2024-03-05"},
               {"t", "07:08:09.010"},
               {"tneg", "-01:00:00.000"}};
  // Trimming is turned off so that the comparison sees the exact stored text, and "?" would reveal
  // a key that was never written.
  for (const auto& c : cases) EXPECT_EQ(ini.ReadString("s", c.key, "?", false), c.text) << c.key;
  EXPECT_FALSE(ini.ReadString("s", "negok", "").empty());

  EXPECT_TRUE(ini.ReadBool("s", "b", false));
  EXPECT_EQ(ini.ReadInteger("s", "i", 0), -42);
  EXPECT_EQ(ini.ReadInt64("s", "l", 0), 1LL << 40);
  EXPECT_EQ(ini.ReadFloat("s", "f", 0), 1.5);
  EXPECT_EQ(ini.ReadDateTime("s", "neg", 7), 7);  // written empty, read as the default
  EXPECT_EQ(ini.ReadDate("s", "dt", 0), EncodeDate(2024, 3, 5));
  // The text holds whole milliseconds while the value is a binary fraction of a day, so the
  // comparison needs a tolerance.
  EXPECT_NEAR(ini.ReadTime("s", "tneg", 0), -EncodeTime(1, 0, 0, 0), 1e-9);
}

// Text that does not convert as a whole yields the caller's default instead of a partial result:
// "12a" gives 9, not 12.
TEST_F(IniXMLFile, UnconvertibleValuesGiveTheDefault) {
  auto ini = TIniXMLFile::CreateFromXML(
      "<conf><s b=\"true\" i=\"12a\" f=\"x\" d1=\"2024-03-05\" d2=\"07:08:09\" d3=\"07:08\" "
      "d4=\"2024-02-30\"/></conf>");
  // Asked with both defaults because a single call could not tell a parsed value from the default;
  // "true" is not accepted as a boolean text.
  EXPECT_FALSE(ini->ReadBool("s", "b", false));
  EXPECT_TRUE(ini->ReadBool("s", "b", true));
  EXPECT_EQ(ini->ReadInteger("s", "i", 9), 9);
  EXPECT_EQ(ini->ReadFloat("s", "f", 2.5), 2.5);
  // A date without a time is a complete date-time at midnight, and a time alone counts from day
  // zero. Hours and minutes without seconds are refused, as is 30 February.
  EXPECT_EQ(ini->ReadDateTime("s", "d1", -1), EncodeDate(2024, 3, 5));
  EXPECT_NEAR(ini->ReadDateTime("s", "d2", -1), EncodeTime(7, 8, 9, 0), 1e-9);
  EXPECT_EQ(ini->ReadDateTime("s", "d3", -1), -1);
  EXPECT_EQ(ini->ReadDateTime("s", "d4", -1), -1);
}

TEST_F(IniXMLFile, StructureOperations) {
  auto ini = TIniXMLFile::CreateFromXML("<conf><httpServer port=\"1\" empty=\"\" altPort=\"2\"/><x><y/></x></conf>");
  EXPECT_EQ(ini->ReadSection("httpServer"), (std::vector<std::string>{"port", "empty", "altPort"}));
  // The attribute with an empty value is left out here, although ReadSection above still lists its
  // name.
  EXPECT_EQ(ini->ReadSectionValues("httpServer"), (std::vector<std::string>{"port=1", "altPort=2"}));
  // Lists direct children only, so y, which sits inside x, appears only when x is asked for.
  EXPECT_EQ(ini->ReadSections(), (std::vector<std::string>{"httpServer", "x"}));
  EXPECT_EQ(ini->ReadSections("x"), (std::vector<std::string>{"y"}));
  // The existence check ignores case while reading does not: "PORT" is reported as present, yet
  // the next line gets its default 5 rather than the stored 1.
  EXPECT_TRUE(ini->ValueExists("httpServer", "PORT"));
  EXPECT_EQ(ini->ReadInteger("httpServer", "PORT", 5), 5);
  ini->DeleteKey("httpServer", "port");
  EXPECT_FALSE(ini->ValueExists("httpServer", "port"));
  ini->EraseSection("x");
  EXPECT_EQ(ini->ReadSections(), (std::vector<std::string>{"httpServer"}));
  // With a root key set, an empty section name addresses the root key's own element, which still
  // holds altPort="2".
  ini->SetRootKey("httpServer");
  EXPECT_EQ(ini->ReadInteger("", "altPort", 0), 2);
  // Section and key names become XML element and attribute names, so a space or a leading digit
  // must be refused before it can produce a document that no longer parses.
  EXPECT_THROW(ini->WriteString("bad name", "k", "v"), std::invalid_argument);
  EXPECT_THROW(ini->WriteString("s", "1k", "v"), std::invalid_argument);
}

TEST_F(IniXMLFile, DataAndCDataSections) {
  TIniXMLFile ini;
  // The last argument asks for a CDATA section, in which "<" may stand unescaped; the search at
  // the end confirms that form in the output.
  ini.WriteData("a\\script", "select 1 < 2", true);
  ini.WriteData("plain", "text", false);
  EXPECT_EQ(ini.ReadData("a\\script", ""), "select 1 < 2");
  EXPECT_EQ(ini.ReadData("missing", "d"), "d");
  EXPECT_NE(ini.AsString().find("<![CDATA[select 1 < 2]]>"), std::string::npos);
}

TEST_F(IniXMLFile, KeepsAForeignRootAndUnknownContentWhenSaving) {
  // The root is deliberately not called conf. Loading must accept it, and saving must carry over
  // the element and the comment that no call here touches.
  testsupport::WriteFile(file, "<?xml version=\"1.0\"?>\n<settings><keep a=\"1\"><!-- note --></keep></settings>");
  {
    TIniXMLFile ini(file);
    ini.WriteInteger("new", "k", 3);
  }
  const std::string text = testsupport::ReadFile(file);
  EXPECT_NE(text.find("<settings>"), std::string::npos) << text;
  EXPECT_NE(text.find("<keep a=\"1\">"), std::string::npos) << text;
  EXPECT_NE(text.find("<!-- note -->"), std::string::npos) << text;
  // The tag is matched without its end, so the check does not depend on how an empty element is
  // closed.
  EXPECT_NE(text.find("<new k=\"3\""), std::string::npos) << text;
}

TEST_F(IniXMLFile, SaveToFileWritesOnlyChanges) {
  TIniXMLFile ini;
  ini.SetSaveOnFree(false);
  // Nothing has changed yet, so even an explicit save to a named file creates nothing. After one
  // write the same call produces the file and clears the modified flag.
  ini.SaveToFile(file);
  EXPECT_FALSE(fs::exists(file));
  ini.WriteString("s", "k", "v");
  ini.SaveToFile(file);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(ini.Modified());
}

TEST_F(IniXMLFile, AFailedWriteKeepsTheChangesPendingAndReportsIt) {
  TIniXMLFile ini((dir.Path() / "missing-folder" / "s.xml").string());
  // Keeps the destructor from trying another write, so that only the explicit UpdateFile calls
  // decide the outcome.
  ini.SetSaveOnFree(false);
  ini.WriteString("s", "k", "v");
  EXPECT_THROW(ini.UpdateFile(), std::runtime_error);
  EXPECT_TRUE(ini.Modified());
  // The same object is retried once the folder exists. Success then shows that the failed attempt
  // neither lost the change nor left the object unusable.
  fs::create_directories(dir.Path() / "missing-folder");
  ini.UpdateFile();
  EXPECT_FALSE(ini.Modified());
}

TEST_F(IniXMLFile, MalformedFileFailsConstruction) {
  // The unclosed element makes the text ill-formed, and the constructor must throw instead of
  // starting with an empty document that a later save would put over the user's file.
  testsupport::WriteFile(file, "<conf><unclosed></conf>");
  EXPECT_THROW(TIniXMLFile ini(file), std::runtime_error);
}

TEST_F(IniXMLFile, AFolderInTheFilesPlaceFailsConstruction) {
  // Creating a child folder below the path turns the path itself into a folder that is not empty.
  fs::create_directories(file + "/held");
  try {
    TIniXMLFile ini(file);
    // ADD_FAILURE records the failure without throwing, so the handler below cannot swallow it.
    ADD_FAILURE() << "a folder was read as settings";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), file + ": is a folder, not a file");
  }
}

TEST_F(IniXMLFile, DateTimeTextsParse) {
  const TDateTime date = EncodeDate(2024, 3, 5);
  // A default that differs from each parsed value in the table, so a refused text cannot be
  // mistaken for an accepted one.
  const TDateTime def = 12345;
  // Each row pairs a text with its value. Digits after the dot are a count of milliseconds, not a
  // decimal fraction: "9.5" is 9 seconds and 5 ms. Outer blanks, missing leading zeros and a
  // trailing T are accepted, but a time after a bare T or an hour of 24 gives the default.
  const struct {
    const char* text;
    TDateTime expected;
  } cases[] = {
      {"2024-03-05T07:08:09.010", date + EncodeTime(7, 8, 9, 10)},
      {" 2024-03-05T07:08:09 ", date + EncodeTime(7, 8, 9, 0)},
      {"2024-3-5T7:8:9.5", date + EncodeTime(7, 8, 9, 5)},
      {"2024-03-05", date},
      {"2024-03-05T", date},
      {"07:08:09", EncodeTime(7, 8, 9, 0)},
      {"-01:00:00", -EncodeTime(1, 0, 0, 0)},
      {"1899-12-30T00:00:00.000", 0},
      {"", def},
      {"T07:08:09", def},
      {"2024-03", def},
      {"2024-13-01", def},
      {"2024-03-05T24:00:00", def},
      {"2024-03-05T07:60:00", def},
      {"07:08", def},
      {"now", def},
  };
  for (const auto& c : cases) {
    TIniXMLFile ini;
    ini.WriteString("s", "v", c.text);
    // The tolerance of 1e-9 days is about 0.09 ms, while one millisecond is about 1.16e-8 days, so
    // an error of a single millisecond still fails.
    EXPECT_NEAR(ini.ReadDateTime("s", "v", def), c.expected, 1e-9) << '"' << c.text << '"';
  }
  auto ini = TIniXMLFile::CreateFromXML("<conf><s dt=\"2024-03-05T07:08:09.010\" t=\"07:08:09.5\"/></conf>");
  EXPECT_EQ(ini->ReadDate("s", "dt", 0), date);
  EXPECT_NEAR(ini->ReadTime("s", "t", 0), EncodeTime(7, 8, 9, 5), 1e-9);
  EXPECT_EQ(ini->ReadTime("s", "missing", 0.25), 0.25);
}

TEST_F(IniXMLFile, NumbersOutsideTheirTypeOrNotDecimalGiveTheDefault) {
  auto ini = TIniXMLFile::CreateFromXML(
      "<conf><s big=\"2147483648\" min=\"-2147483648\" hex=\"$1F\" hex2=\"0x1F\" sp=\" 12 \" "
      "l=\"-9223372036854775808\" lbig=\"9223372036854775808\" e=\"1e3\" comma=\"1,5\"/></conf>");
  // 2147483648 is one above the largest 32-bit integer, so ReadInteger falls back to the default,
  // while ReadInt64 below accepts the same text.
  EXPECT_EQ(ini->ReadInteger("s", "big", 7), 7);
  // Written as a subtraction because 2147483648 does not fit an int, so a plain negated literal
  // would have a wider type.
  EXPECT_EQ(ini->ReadInteger("s", "min", 7), -2147483647 - 1);
  // Neither hexadecimal prefix is understood; the default must come back, not 31 and not the 0 in
  // front of the "x".
  EXPECT_EQ(ini->ReadInteger("s", "hex", 7), 7);
  EXPECT_EQ(ini->ReadInteger("s", "hex2", 7), 7);
  EXPECT_EQ(ini->ReadInteger("s", "sp", 7), 12);
  EXPECT_EQ(ini->ReadInt64("s", "big", 7), 2147483648LL);
  EXPECT_EQ(ini->ReadInt64("s", "l", 7), INT64_MIN);
  EXPECT_EQ(ini->ReadInt64("s", "lbig", 7), 7);
  EXPECT_EQ(ini->ReadFloat("s", "e", 0), 1000.0);
  EXPECT_EQ(ini->ReadFloat("s", "comma", 2), 2);  // under the C locale "," is no decimal separator
}

TEST_F(IniXMLFile, FloatsAreWrittenWithADotWhateverTheLocaleAndReadInEither) {
  // Passing a null pointer only queries the locale. The result is copied at once because a later
  // setlocale call may overwrite the string it points to.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = old != nullptr ? old : "C";
  // A failed call leaves the locale as it was, so skipping here needs no restoring.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale installed";
  TIniXMLFile ini;
  ini.WriteFloat("s", "f", 1.25);
  ini.WriteString("s", "typed", "2,5");
  // The German locale uses a comma, so "1.25" shows that writing ignores the locale. Reading
  // accepts that dot as well as the comma in "2,5".
  EXPECT_EQ(ini.ReadString("s", "f", ""), "1.25");
  EXPECT_EQ(ini.ReadFloat("s", "f", 0), 1.25);
  EXPECT_EQ(ini.ReadFloat("s", "typed", 0), 2.5);
  // The locale belongs to the whole process, so tests that run later would inherit the German one
  // without this.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST_F(IniXMLFile, VariantsAndWholeDocumentText) {
  TIniXMLFile ini;
  ini.WriteVariant("s", "v", "text");
  EXPECT_EQ(ini.ReadVariant("s", "v"), std::optional<std::string>("text"));
  // The form without a default returns nullopt for a missing key, so a caller can tell it from a
  // value that is present but empty.
  EXPECT_EQ(ini.ReadVariant("s", "missing"), std::nullopt);
  EXPECT_EQ(ini.ReadVariant("s", "missing", "def"), "def");

  auto copy = TIniXMLFile::CreateFromXML(ini.AsString());
  EXPECT_EQ(copy->ReadString("s", "v", ""), "text");
  // A document built from text starts unmodified, whereas replacing the text of an existing object
  // counts as a change.
  EXPECT_FALSE(copy->Modified());
  copy->SetAsString("<other><x k=\"1\"/></other>");
  EXPECT_TRUE(copy->Modified());
  EXPECT_EQ(copy->ReadInteger("x", "k", 0), 1);
  // Empty text is not a parse error here: it resets the object to a fresh document with a conf
  // root and no sections.
  copy->SetAsString("");
  EXPECT_NE(copy->AsString().find("<conf"), std::string::npos);
  EXPECT_EQ(copy->ReadSections(), std::vector<std::string>{});

  std::stringstream stream;
  ini.SaveToStream(&stream);
  // A null stream is ignored. The matching load below must also leave the text that was just
  // loaded in place.
  ini.SaveToStream(nullptr);
  TIniXMLFile loaded;
  loaded.LoadFromStream(&stream);
  loaded.LoadFromStream(nullptr);
  EXPECT_EQ(loaded.ReadString("s", "v", ""), "text");
  EXPECT_FALSE(loaded.Modified());

  EXPECT_EQ(loaded.Encoding(), "utf-8");
  // Setting the encoding already in force is no change, but the comparison is case-sensitive, so
  // "UTF-8" after "utf-8" marks the document as modified.
  loaded.SetEncoding("utf-8");
  EXPECT_FALSE(loaded.Modified());
  loaded.SetEncoding("UTF-8");
  EXPECT_TRUE(loaded.Modified());
  EXPECT_NE(loaded.AsString().find("encoding=\"UTF-8\""), std::string::npos);
}

TEST_F(IniXMLFile, AutoSaveWritesEveryChangeAtOnce) {
  TIniXMLFile ini(file);
  ini.SetAutoSave(true);
  ini.WriteInteger("a\\b", "k", 1);
  // A second object reads the file while the first is still alive, so the value cannot have come
  // from a flush in the first one's destructor.
  EXPECT_EQ(TIniXMLFile(file).ReadInteger("a\\b", "k", 0), 1);
  ini.DeleteKey("a\\b", "k");
  EXPECT_FALSE(TIniXMLFile(file).ValueExists("a\\b", "k"));
  // Erasing the parent also removes the nested b, which leaves no sections in the file.
  ini.EraseSection("a");
  EXPECT_EQ(TIniXMLFile(file).ReadSections(), std::vector<std::string>{});
  EXPECT_FALSE(ini.Modified());
}

TEST_F(IniXMLFile, RewritingReplacesTheFileWholeAndKeepsItsPermissions) {
  {
    TIniXMLFile ini(file);
    ini.WriteString("s", "k", "old");
  }
  // 0640 differs from the 0644 a new file commonly gets, so a replacement that did not copy the
  // permissions would be noticed.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  {
    TIniXMLFile ini(file);
    ini.WriteString("s", "k", "new");
  }
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(TIniXMLFile(file).ReadString("s", "k", ""), "new");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST_F(IniXMLFile, AFailedFlushOnDestructionIsLoggedNotThrown) {
  const std::string logFile = (dir.Path() / "ini.log").string();
  // The log object is one shared instance, so its output is directed into this test's folder
  // before the failing write happens.
  TLogObject::Instance().SetLogFName(logFile);
  {
    // The folder is missing, so the flush at the end of this block fails inside the destructor,
    // where an escaping exception would end the program.
    TIniXMLFile ini((dir.Path() / "missing-folder" / "s.xml").string());
    ini.WriteString("s", "k", "v");
  }
  // Pending log lines must be on disk before the file is read.
  TLogObject::Instance().Flush();
  // The log is stored as UTF-16LE, so the search text is converted to the same bytes first.
  EXPECT_NE(testsupport::ReadFile(logFile).find(Utf8ToUtf16LE("missing-folder")), std::string::npos);
}

TEST_F(IniXMLFile, RootKeyPrefixesEverySection) {
  TIniXMLFile ini;
  // From here on "db" means app\one\db and an empty section means app\one itself. Clearing the key
  // below lets the test look at the full paths.
  ini.SetRootKey("app\\one");
  ini.WriteString("db", "k", "v");
  ini.WriteString("", "top", "t");
  ini.SetRootKey("");
  EXPECT_EQ(ini.ReadString("app\\one\\db", "k", ""), "v");
  EXPECT_EQ(ini.ReadString("app\\one", "top", ""), "t");
  EXPECT_EQ(ini.ReadSections("app\\one"), std::vector<std::string>{"db"});
  ini.WriteData("app", "text", false);
  ini.SetRootKey("app");
  EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"one"});       // the text is no section
  // A section passed to ReadSections is not prefixed by the root key. Otherwise this call would
  // look for app\app and find nothing.
  EXPECT_EQ(ini.ReadSections("app"), std::vector<std::string>{"one"});  // taken from the document element
}

TEST_F(IniXMLFile, WritersOnSeveralThreadsNeverShowAReaderAPartialFile) {
  // As the backup thread's latest-backup write and a reload of the colours do on one settings file.
  {
    TIniXMLFile ini(file);
    // The long value makes a half-written file easy to detect: the reader expects all 20000
    // characters and would otherwise get a parse error or a shorter text.
    ini.WriteString("s", "k", std::string(20000, 'x'));
  }
  std::atomic<int> failures{0};
  // Each round loads the whole file, changes one number and writes everything back. The two
  // writers may therefore overwrite each other's numbers, which is why neither number is checked
  // at the end.
  auto writer = [&](const char* key) {
    for (int i = 0; i < 50; ++i) {
      try {
        TIniXMLFile ini(file);
        ini.SetSaveOnFree(false);
        ini.WriteInteger("w", key, i);
        ini.UpdateFile();
      } catch (const std::exception&) {
        ++failures;
      }
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  for (int i = 0; i < 200; ++i) {
    try {
      EXPECT_EQ(TIniXMLFile(file).ReadString("s", "k", "").size(), 20000u);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      // Leaves the loop rather than the test, because destroying a thread that has not been joined
      // terminates the program.
      break;
    }
  }
  a.join();
  b.join();
  // Read after both joins, when no writer can still add to it.
  EXPECT_EQ(failures, 0);
}

// A settings file in any encoding its declaration names: what was in it and what is written come back whole,
// the file stays in that encoding (so other readers of the file agree), and saving again never changes it.
struct EncodingCase {
  // Also used as the test name, so it may contain only letters, digits and underscores and must be
  // unique within the suite.
  const char* name;
  const char* declaration;  // the file's first line; empty: none
  // Turns the UTF-8 text of the test into the bytes of the initial file, including a byte order
  // mark where the case has one.
  std::string (*encode)(const std::string& utf8);
  const char* written;  // a value the program writes into it
  // What the file holds afterwards: the bytes it starts with and its declared encoding.
  std::string (*encodedAfter)(const std::string& utf8);
  // Empty when the saved file is not expected to name an encoding; the test then skips that check.
  const char* declaredAfter;
};

std::string AsUtf8(const std::string& utf8) { return utf8; }
std::string AsUtf8Bom(const std::string& utf8) { return "\xEF\xBB\xBF" + utf8; }
// Works only for characters up to U+00FF, which take at most two bytes in UTF-8. For "ü", bytes C3
// BC, the low five bits of C3 give 3, shifted to C0, and the low six bits of BC add 3C, which
// makes FC.
std::string AsLatin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    }
  }
  return out;
}
std::string AsUtf16LE(const std::string& utf8) { return "\xFF\xFE" + Utf8ToUtf16LE(utf8); }
// Swaps the two bytes of every little-endian unit and only then puts the big-endian mark in front,
// so the mark itself is not swapped.
std::string AsUtf16BE(const std::string& utf8) {
  std::string le = Utf8ToUtf16LE(utf8);
  for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
  return "\xFE\xFF" + le;
}

// GoogleTest finds this through the argument's namespace and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class IniXMLFileEncodings : public ::testing::TestWithParam<EncodingCase> {
 protected:
  testsupport::TempDir dir;
  std::string file = (dir.Path() / "Korvane.xml").string();
};

TEST_P(IniXMLFileEncodings, ARoundTripKeepsEveryCharacterAndTheFilesEncoding) {
  const EncodingCase& c = GetParam();
  const std::string stored = "/srv/Grüße/";
  std::string text = std::string(c.declaration) + "<conf><paths fileExportPath=\"" + stored + "\"/></conf>\n";
  testsupport::WriteFile(file, c.encode(text));
  std::string firstSave;
  // The first pass converts the prepared file, and the later passes start from what the class
  // itself wrote, so a character damaged by one save is caught by the next load.
  for (int save = 0; save < 3; ++save) {
    {
      TIniXMLFile ini(file);
      ASSERT_EQ(ini.ReadString("paths", "fileExportPath", ""), stored) << "save " << save;
      if (save > 0) {
        ASSERT_EQ(ini.ReadString("paths", "note", ""), c.written) << "save " << save;
      }
      ini.WriteString("paths", "note", c.written);
      // The numbers run 0, 1, 0. The middle pass differs from its neighbours, so every pass has
      // something to save, and the third file should equal the first byte for byte.
      ini.WriteInteger("paths", "saves", save % 2);  // a change, so that every pass writes the file
    }
    const std::string bytes = testsupport::ReadFile(file);
    if (save == 0) firstSave = bytes;
    if (save == 2) {
      EXPECT_EQ(bytes, firstSave) << "the file changes with every save";
    }
  }
  const std::string bytes = testsupport::ReadFile(file);
  const std::string declaration = std::string("encoding=\"") + c.declaredAfter + "\"";
  // Twelve bytes cover the byte order mark and the start of the XML declaration: in UTF-16 the
  // mark takes 2 and "<?xml" takes 10. The saved file is thus expected to have a declaration even
  // where the initial one had none.
  const std::string expectedStart = c.encodedAfter("<?xml version=\"1.0\"").substr(0, 12);
  EXPECT_EQ(bytes.substr(0, expectedStart.size()), expectedStart);
  if (*c.declaredAfter != '\0') {
    // Encoding an empty string yields just the byte order mark, 0, 2 or 3 bytes long. Cutting that
    // length off gives the bytes as they appear in the middle of the file.
    EXPECT_NE(bytes.find(c.encodedAfter(declaration).substr(c.encodedAfter("").size())), std::string::npos);
  }
  // The characters themselves, in the file's encoding.
  for (const std::string& value : {stored, std::string(c.written)}) {
    const std::string encoded = c.encodedAfter(value).substr(c.encodedAfter("").size());
    EXPECT_NE(bytes.find(encoded), std::string::npos) << value;
  }
}

// In the case with a character beyond Latin-1 only the added value is out of range. The initial
// text still fits, as AsLatin1 requires, and the expected encoder is the UTF-8 one.
INSTANTIATE_TEST_SUITE_P(
    Declared, IniXMLFileEncodings,
    ::testing::Values(EncodingCase{"Utf8", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", AsUtf8, "Ünï € 日本", AsUtf8,
                                   "utf-8"},
                      EncodingCase{"Utf8WithByteOrderMark", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", AsUtf8Bom,
                                   "€ 日本", AsUtf8Bom, "UTF-8"},
                      EncodingCase{"NoDeclaration", "", AsUtf8, "Ünï € 日本", AsUtf8, ""},
                      EncodingCase{"Latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", AsLatin1,
                                   "Ünïcödé ½°", AsLatin1, "ISO-8859-1"},
                      // A character that ISO-8859-1 cannot hold: the file turns into UTF-8 and says so.
                      EncodingCase{"Latin1GivenACharacterBeyondIt", "<?xml version=\"1.0\" encoding=\"latin1\"?>\n",
                                   AsLatin1, "Ünï € 日本", AsUtf8, "utf-8"},
                      EncodingCase{"Utf16LittleEndian", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n", AsUtf16LE,
                                   "Ünï € 日本 𝄞", AsUtf16LE, "UTF-16"},
                      EncodingCase{"Utf16BigEndian", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n", AsUtf16BE,
                                   "Ünï € 日本 𝄞", AsUtf16BE, "UTF-16"},
                      EncodingCase{"Utf16WithoutDeclaration", "", AsUtf16LE, "Ünï € 日本", AsUtf16LE, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Text handed over in memory is UTF-8, whatever the declaration in it says.
TEST_F(IniXMLFile, DocumentTextIsUtf8WhateverItsDeclaration) {
  // The literal holds "ü" as two UTF-8 bytes. Obeying the declaration would turn each of them into
  // a character of its own.
  auto ini = TIniXMLFile::CreateFromXML("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><conf><s k=\"Grüße\"/></conf>");
  EXPECT_EQ(ini->ReadString("s", "k", ""), "Grüße");
  auto copy = TIniXMLFile::CreateFromXML(ini->AsString());
  EXPECT_EQ(copy->ReadString("s", "k", ""), "Grüße");
}

// A settings file kept elsewhere and linked into the settings folder: writes go to the file the link points at,
// and the link stays a link.
struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // link, what it points at (in order of creation)
  // When false, the link dangles at first and the first write has to create the file it points to.
  bool targetExists;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class IniXMLFileLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(IniXMLFileLinks, WritesGoThroughTheLinkToItsTarget) {
  const LinkCase& c = GetParam();
  testsupport::TempDir dir;
  fs::create_directories(dir.Path() / "etc" / "korvane");
  fs::create_directories(dir.Path() / "data");
  const fs::path target = dir.Path() / "etc" / "korvane" / "Korvane.xml";
  const fs::path link = dir.Path() / "data" / "Korvane.xml";
  // Without this the target's folder exists but stays empty.
  if (c.targetExists) testsupport::WriteFile(target, "<conf><s k=\"old\"/></conf>");
  for (const auto& [from, to] : c.links) {
    std::string pointsAt = to;
    // The temporary folder is unknown when the cases are listed, so an absolute target carries the
    // five-character placeholder "$ROOT", which is replaced here.
    if (const size_t at = pointsAt.find("$ROOT"); at != std::string::npos) pointsAt.replace(at, 5, dir.Path().string());
    // A relative target is resolved from the folder that holds the link, so "../etc" starts in
    // data.
    fs::create_symlink(pointsAt, dir.Path() / from);
  }
  // Two rounds, because the first may create the target while the second replaces one that exists;
  // the link has to survive both.
  for (const char* value : {"first", "second"}) {
    TIniXMLFile ini(link.string());
    ini.WriteString("s", "k", value);
  }
  EXPECT_TRUE(fs::is_symlink(link));
  // Read once directly and once through the link. A write that replaced the link would leave the
  // old value, or no file, at the target.
  EXPECT_EQ(TIniXMLFile(target.string()).ReadString("s", "k", ""), "second");
  EXPECT_EQ(TIniXMLFile(link.string()).ReadString("s", "k", ""), "second");
  // No temporary file is left in either folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  std::vector<std::string> inData;
  for (const auto& e : fs::directory_iterator(dir.Path() / "data")) inData.push_back(e.path().filename().string());
  std::sort(inData.begin(), inData.end());
  // After sorting, "Korvane.previous.xml" comes before "Korvane.xml" because "p" is less than "x",
  // so the settings link is last in the chained case too.
  EXPECT_EQ(inData.back(), "Korvane.xml");
  EXPECT_EQ(inData.size(), c.links.size());  // the links themselves and nothing more
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IniXMLFileLinks,
    ::testing::Values(LinkCase{"Absolute", {{"data/Korvane.xml", "$ROOT/etc/korvane/Korvane.xml"}}, true},
                      LinkCase{"Relative", {{"data/Korvane.xml", "../etc/korvane/Korvane.xml"}}, true},
                      LinkCase{"ChainOfTwo",
                               {{"data/Korvane.previous.xml", "../etc/korvane/Korvane.xml"},
                                {"data/Korvane.xml", "Korvane.previous.xml"}},
                               true},
                      LinkCase{"ToAFileNotYetWritten", {{"data/Korvane.xml", "../etc/korvane/Korvane.xml"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A settings file linked into a folder the program may not write to was refused although the file itself is
// writable: it is written in place when nothing can be staged beside it; a file it may not write stays refused.
TEST(IniXMLFileInPlace, AWritableFileInAFolderThatIsNotIsWrittenInPlace) {
  // The folder is locked in both cases; only the mode of the file decides whether the write may
  // succeed.
  struct Case {
    const char* name;
    mode_t fileMode;
    bool written;
  };
  const Case cases[] = {{"writable file", 0666, true}, {"read-only file", 0444, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // Opens the temporary folder to other users, since the child may run under another user id and
    // must be able to pass through it.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const fs::path locked = dir.Path() / "etc";
    fs::create_directories(locked);
    const fs::path target = locked / "Korvane.xml";
    testsupport::WriteFile(target, "<conf><s k=\"old\" other=\"kept\"/></conf>");
    fs::create_symlink(target, dir.Path() / "Korvane.xml");
    ASSERT_EQ(::chmod(target.c_str(), c.fileMode), 0);
    // Comes after the file has been created, because without write permission no new entry can be
    // made in the folder, and so no temporary file either.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    // As a user who owns neither (root would be let in anywhere).
    const pid_t child = ::fork();
    // A child process does the write because giving up root cannot be undone; the test process
    // keeps its rights for the checks and the cleanup.
    if (child == 0) {
      // The group is changed first, as a process that has given up root may no longer change it.
      // Exit code 3 differs from both expected results, so a failed switch cannot pass as either
      // case.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      // Both outcomes leave through _exit, which runs no destructors of the enclosing scope. The
      // child thus never deletes the temporary folder that the parent still needs.
      try {
        TIniXMLFile ini((dir.Path() / "Korvane.xml").string());
        // If UpdateFile throws, the object is destroyed while the exception unwinds, and it must
        // not attempt a second write then.
        ini.SetSaveOnFree(false);
        ini.WriteString("s", "k", "new");
        ini.UpdateFile();
        ::_exit(0);
      } catch (...) {
        ::_exit(1);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(locked.c_str(), 0755);
    // The exit code has a meaning only if the child ended normally. The folder has already been
    // made writable again, so its contents can be removed even if a check from here on ends the
    // test.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.written ? 0 : 1);
    TIniXMLFile ini(target.string());
    EXPECT_EQ(ini.ReadString("s", "k", ""), c.written ? "new" : "old");
    // The untouched attribute shows that writing in place left a whole document, not just the new
    // value.
    EXPECT_EQ(ini.ReadString("s", "other", ""), "kept");
    EXPECT_TRUE(fs::is_symlink(dir.Path() / "Korvane.xml"));
    EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 1);
  }
}

TEST_F(IniXMLFile, ALoopOfLinksIsAFailedWriteNotAReplacedLink) {
  // Each link points at the other, so following them never reaches a file. Constructing the object
  // on such a path succeeds; the failure belongs to the write.
  fs::create_symlink("b.xml", dir.Path() / "a.xml");
  fs::create_symlink("a.xml", dir.Path() / "b.xml");
  TIniXMLFile ini((dir.Path() / "a.xml").string());
  ini.SetSaveOnFree(false);
  ini.WriteString("s", "k", "v");
  EXPECT_THROW(ini.UpdateFile(), std::exception);
  // Still a link, so the write did not settle the loop by putting a regular file in its place, and
  // the change stays pending.
  EXPECT_TRUE(fs::is_symlink(dir.Path() / "a.xml"));
  EXPECT_TRUE(ini.Modified());
}

}  // namespace
