// Settings table and INI file. The same cases run natively against our own
// INI reader and writer and under Wine against the real profile API.
#include "config/ini.h"
#include "config/settings.h"

#include "../support/temp_dir.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// The tests drive read_settings and write_settings through real files in a temporary directory,
// then compare the settings table, the text storage and the bytes of the file with what is
// expected. The module path is replaced by a made-up executable in that directory, and the INI
// file is looked for beside it. Table and storage are global to the process, so the fixture resets
// the classic rows, the passphrase and the peer list before each test. Many tests overwrite a
// value between saving and reading, so that the expected one can only have come from the file.
#define SECTION "[Tavlon Settings]\r\n"

// Integer rows' defaults; the text rows' places hold nothing.
const int32_t DEFAULTS[SETTING_ROW_COUNT] = {10, 8000, 0, 0, 200, 50, 0, 12345,
                                             2,  0,    0, 1, 0,   0,  3, 16384, 0};

// The path the module-path seam hands out, reported the way
// GetModuleFileNameA reports it (cut, with the buffer's size, when too long).
std::string fake_module;

// The return value tells whether the path was cut. With a size of 10, a nine-character path fits
// with its terminator and returns 9; a ten-character path leaves nine characters and a zero in the
// buffer and returns 10.
uint32_t fake_module_path(char *out, uint32_t size) {
    if (fake_module.size() >= size) {
        memcpy(out, fake_module.data(), size - 1);
        out[size - 1] = '\0';
        return size;
    }
    memcpy(out, fake_module.c_str(), fake_module.size() + 1);
    return (uint32_t)fake_module.size();
}

// Zero is how GetModuleFileNameA reports failure; the buffer is left untouched, so a caller must
// not read it.
uint32_t failing_module_path(char *, uint32_t) {
    return 0;
}

// Gives the expected image of the whole storage, zeros included. The text must be shorter than
// PASSPHRASE_SIZE, since resize would cut a longer one without a terminator.
std::string padded(const std::string &text) {
    std::string bytes = text;
    bytes.resize(PASSPHRASE_SIZE, '\0');
    return bytes;
}

// The explicit length takes in every byte past the first zero, so remains of an earlier, longer
// passphrase show up in a comparison.
std::string stored_passphrase() {
    return std::string(passphrase, PASSPHRASE_SIZE);
}

// A directory below `base` whose path, separator included, is `length` bytes.
std::string make_dir_of_length(const std::string &base, size_t length) {
    // The base must already end in a separator and be shorter than the wanted length.
    std::string dir = base;
    while (dir.size() < length) {
        // From a base of 40 bytes to a length of 250, room is 209 and a component of 100 is added,
        // which makes 141 with its separator; then room is 108 and another 100 makes 242; then
        // room is 7 and the last component makes exactly 250.
        size_t room = length - dir.size() - 1; // one byte for the separator
        size_t part = room > 100 ? 100 : room;
        // This happens only when room is 101: a component of 100 and its separator would leave a
        // single byte, enough for a separator but not for a name. Taking 99 leaves two bytes, a
        // one-letter name and its separator.
        if (room > 100 && room - part < 2)
            part = room - 2; // leave a last component of at least one byte
        // Only the separator would fit, and a component needs a name. The empty result makes the
        // caller's assertion fail.
        if (part == 0)
            return std::string();
        dir += std::string(part, 'd');
        if (!test_fs::make_dir(dir))
            return std::string();
        dir += test_fs::SEPARATOR;
    }
    return dir;
}

// Gives each test a directory of its own and the settings a known start. The directory path has to
// end in a separator, because file names are appended to it directly.
class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = test_fs::make_temp_dir();
        // A fatal failure here keeps the test body from running, so no test goes on with file
        // names that lack their directory.
        ASSERT_FALSE(dir.empty());
        fake_module = dir + "Tavlon.exe";
        ini = dir + INI_FILE_NAME;
        ini_set_module_path_source(fake_module_path);
        // The state of a process that has not read its settings yet.
        for (int row = 0; row < ROW_PassWord; row++)
            setting_store((SettingRow)row, 0);
        // A file without STR_PassWord leaves the storage as it is, so a passphrase from an earlier
        // test would survive the next read if it were not replaced here.
        passphrase_store(BUILTIN_PASSPHRASE);
        peers_setting_store("");
    }

    // Also takes away a failing source that a test has put in place of the usual one, so no later
    // test inherits it.
    void TearDown() override {
        ini_set_module_path_source(nullptr);
        test_fs::remove_tree(dir);
    }

    // A failed assertion leaves only this helper: the test is marked as failed but its body goes
    // on.
    void write_ini(const std::string &bytes) {
        ASSERT_TRUE(test_fs::write_file(ini, bytes));
    }

    // The ASSERT macros need a function that returns void, so a failed read is recorded with
    // EXPECT and the test goes on with whatever was read.
    std::string read_ini() {
        std::string bytes;
        EXPECT_TRUE(test_fs::read_file(ini, &bytes));
        return bytes;
    }

    // Text rows are passed over because their value is the address of their storage, not a number.
    // An except_row of -1 matches no row, so all integer rows are checked.
    void expect_defaults_except(int except_row) {
        for (int row = 0; row < SETTING_ROW_COUNT; row++) {
            if (row != except_row && !settings_table[row].is_string) {
                EXPECT_EQ(settings_table[row].value, DEFAULTS[row]) << settings_table[row].key;
            }
        }
    }

    std::string dir;
    std::string ini;
};

TEST_F(Settings, TableHoldsTheElevenRowsThenTheExtensionsAndAnEndRow) {
    const char *keys[SETTING_ROW_COUNT] = {
        "NUM_IconNotifTime", "NUM_ClpTextLen",  "NUM_WinPosX",      "NUM_WinPosY",
        "NUM_WinSizeX",      "NUM_WinSizeY",    "NUM_WinShow",      "NUM_TcpipPort",
        "NUM_DontSendTime",  "NUM_DebugLog",    "STR_PassWord",     "NUM_SendFrames",
        "NUM_Sealed",        "NUM_SendSecrets", "NUM_FrameRepeats", "NUM_ContentLimitKB",
        "STR_Peers"};
    ASSERT_EQ(CLASSIC_SETTING_ROW_COUNT, 11);
    for (int row = 0; row < SETTING_ROW_COUNT; row++) {
        ASSERT_NE(settings_table[row].key, nullptr);
        EXPECT_STREQ(settings_table[row].key, keys[row]);
        // Value and default are the same address: when the key is missing, the default that is
        // read back is the text already in the storage. The peer list has a separate empty default
        // instead, so a missing key clears it.
        if (row == ROW_PassWord) {
            EXPECT_EQ(settings_table[row].is_string, 1);
            EXPECT_EQ(settings_table[row].capacity, PASSPHRASE_SIZE);
            EXPECT_EQ(settings_table[row].value, (intptr_t)passphrase);
            EXPECT_EQ(settings_table[row].default_value, (intptr_t)passphrase);
        } else if (row == ROW_Peers) {
            EXPECT_EQ(settings_table[row].is_string, 1);
            EXPECT_EQ(settings_table[row].capacity, PEERS_SETTING_SIZE);
            EXPECT_EQ(settings_table[row].value, (intptr_t)peers_setting);
            EXPECT_STREQ((const char *)settings_table[row].default_value, "");
        } else {
            EXPECT_EQ(settings_table[row].is_string, 0);
            EXPECT_EQ(settings_table[row].capacity, 0);
            EXPECT_EQ(settings_table[row].default_value, DEFAULTS[row]);
        }
    }
    // Loops over the table stop at the null key of this row, so it has to stay directly behind the
    // last setting.
    const SettingEntry &end = settings_table[SETTING_ROW_COUNT];
    EXPECT_EQ(end.key, nullptr);
    EXPECT_EQ(end.is_string, 0);
    EXPECT_EQ(end.capacity, 0);
    EXPECT_EQ(end.value, 0);
    EXPECT_EQ(end.default_value, 0);
}

TEST_F(Settings, NoFileGivesEveryDefaultAndCreatesNoFile) {
    read_settings();
    expect_defaults_except(-1);
    EXPECT_EQ(stored_passphrase(), padded(BUILTIN_PASSPHRASE));
    EXPECT_FALSE(test_fs::file_exists(ini));
}

TEST_F(Settings, SectionWithOnlyThePortTakesThePortAndDefaultsTheRest) {
    write_ini(SECTION "NUM_TcpipPort=4000\r\n");
    read_settings();
    EXPECT_EQ(NUM_TcpipPort, 4000);
    expect_defaults_except(ROW_TcpipPort);
    EXPECT_EQ(stored_passphrase(), padded(BUILTIN_PASSPHRASE));
}

// The row named here is the only one the file may move away from its default.
struct IntCase {
    const char *file;
    SettingRow row;
    int32_t expected;
};

// Number parsing as GetPrivateProfileIntA does it (measured under Wine).
const IntCase INT_CASES[] = {
    {SECTION "NUM_WinPosX=-10\r\n", ROW_WinPosX, -10},
    {SECTION "NUM_WinPosX=  +42  \r\n", ROW_WinPosX, 42},
    {SECTION "NUM_WinPosY=-2147483648\r\n", ROW_WinPosY, INT32_MIN},
    {SECTION "NUM_WinPosY=4294967295\r\n", ROW_WinPosY, -1},
    {SECTION "NUM_WinPosY=4294967296\r\n", ROW_WinPosY, 0},
    {SECTION "NUM_WinSizeX=0x1F\r\n", ROW_WinSizeX, 31},
    {SECTION "NUM_WinSizeX=-0x10\r\n", ROW_WinSizeX, -16},
    {SECTION "NUM_WinSizeX=0X1F\r\n", ROW_WinSizeX, 0},
    {SECTION "NUM_WinSizeX=017\r\n", ROW_WinSizeX, 17},
    {SECTION "NUM_WinSizeY=12abc\r\n", ROW_WinSizeY, 12},
    {SECTION "NUM_WinSizeY=abc\r\n", ROW_WinSizeY, 0},
    {SECTION "NUM_WinSizeY=- 3\r\n", ROW_WinSizeY, 0},
    {SECTION "NUM_WinSizeY=\"75\"\r\n", ROW_WinSizeY, 75},
    {SECTION "NUM_WinSizeY=\r\n", ROW_WinSizeY, 50},
    {SECTION "NUM_WinSizeY\r\n", ROW_WinSizeY, 50},
    // Only the first 29 characters count: 29 nines modulo 2^32.
    {SECTION "NUM_TcpipPort=99999999999999999999999999999999999\r\n", ROW_TcpipPort, -1610612737},
    {SECTION "num_winshow=1\r\n", ROW_WinShow, 1},
    {"[tavlon settings]\r\nNUM_WinShow=1\r\n", ROW_WinShow, 1},
    {"[Other]\r\nNUM_DebugLog=1\r\n", ROW_DebugLog, 0},
    {SECTION "NUM_DebugLog=1\r\n[Other]\r\nNUM_DebugLog=5\r\n", ROW_DebugLog, 1},
    {"[Tavlon Settings]\nNUM_DontSendTime=7\n", ROW_DontSendTime, 7},
};

// The results wrap modulo 2^32: 4294967295 becomes -1 and 4294967296 becomes 0. For the 29 nines,
// 10^29 leaves 5 * 2^29 = 2684354560; less one, and read as signed, that is -1610612737. Only a
// lower-case 0x starts a hexadecimal number, and a leading zero does not mean octal. An empty
// value gives the default of 50, while "abc" gives 0.
TEST_F(Settings, IntegerValuesParseLikeTheProfileApi) {
    for (const IntCase &c : INT_CASES) {
        SCOPED_TRACE(c.file);
        write_ini(c.file);
        read_settings();
        EXPECT_EQ(settings_table[c.row].value, c.expected);
        // The previous case's row must be back at its default too, which shows that each read sets
        // the integer rows anew.
        expect_defaults_except(c.row);
    }
}

// The expected text is written without its zeros; padded() adds them for the comparison.
struct TextCase {
    const char *file;
    std::string expected;
};

// Longer than the short expected texts, so that a tail which is not cleared would be seen behind
// them.
const char TWENTY[] = "twenty-byte-phrase20";

TEST_F(Settings, PassphraseIsLoadedAndZeroFilledPastItsEnd) {
    // Blanks around the value go first, then one pair of matching quotes, so blanks inside quotes
    // stay and a lone quote is kept as text. The forty digits are cut to 31, which leaves room for
    // the terminator.
    const TextCase cases[] = {
        {SECTION "STR_PassWord=\r\n", ""},
        {SECTION "STR_PassWord=abc\r\n", "abc"},
        {SECTION "STR_PassWord=0123456789012345678901234567890123456789\r\n",
         "0123456789012345678901234567890"},
        {SECTION "STR_PassWord=  pad  \r\n", "pad"},
        {SECTION "STR_PassWord=\" pad \"\r\n", " pad "},
        {SECTION "STR_PassWord='x'\r\n", "x"},
        {SECTION "STR_PassWord=\"\r\n", "\""},
        {SECTION "STR_PassWord=\" 234567890123456789012345678901\"\r\n",
         " 234567890123456789012345678901"},
        {SECTION "STR_PassWord=\x82\xa0\x82\xa2\r\n", "\x82\xa0\x82\xa2"},
        // Without the key the storage keeps its own text.
        {SECTION "NUM_DebugLog=0\r\n", TWENTY},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.file);
        passphrase_store(TWENTY);
        write_ini(c.file);
        read_settings();
        EXPECT_EQ(stored_passphrase(), padded(c.expected));
    }
}

TEST_F(Settings, StoringAShortPassphraseAfterALongOneLeavesOnlyZeros) {
    passphrase_store(TWENTY);
    passphrase_store("abc");
    EXPECT_EQ(stored_passphrase(), padded("abc"));
    passphrase_store("0123456789012345678901234567890123456789");
    EXPECT_EQ(stored_passphrase(), padded("0123456789012345678901234567890"));
}

TEST_F(Settings, SavingTheDefaultsWritesTheElevenLinesFirstThenTheExtensions) {
    // The fixture has stored zeros in the classic integer rows; without this read they would be
    // saved in place of the defaults.
    read_settings();
    write_settings();
    EXPECT_EQ(read_ini(), SECTION "NUM_IconNotifTime=10\r\n"
                                  "NUM_ClpTextLen=8000\r\n"
                                  "NUM_WinPosX=0\r\n"
                                  "NUM_WinPosY=0\r\n"
                                  "NUM_WinSizeX=200\r\n"
                                  "NUM_WinSizeY=50\r\n"
                                  "NUM_WinShow=0\r\n"
                                  "NUM_TcpipPort=12345\r\n"
                                  "NUM_DontSendTime=2\r\n"
                                  "NUM_DebugLog=0\r\n"
                                  "STR_PassWord=" BUILTIN_PASSPHRASE "\r\n"
                                  "NUM_SendFrames=1\r\n"
                                  "NUM_Sealed=0\r\n"
                                  "NUM_SendSecrets=0\r\n"
                                  "NUM_FrameRepeats=3\r\n"
                                  "NUM_ContentLimitKB=16384\r\n"
                                  "STR_Peers=\r\n");
}

TEST_F(Settings, NegativeValuesAreSavedInSignedDecimalAndReadBack) {
    read_settings();
    setting_store(ROW_WinPosX, -10);
    setting_store(ROW_WinPosY, INT32_MIN);
    write_settings();
    std::string file = read_ini();
    EXPECT_NE(file.find("\r\nNUM_WinPosX=-10\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\r\nNUM_WinPosY=-2147483648\r\n"), std::string::npos) << file;
    // Clearing both rows makes sure that the values checked below come from the file.
    setting_store(ROW_WinPosX, 0);
    setting_store(ROW_WinPosY, 0);
    read_settings();
    EXPECT_EQ(NUM_WinPosX, -10);
    EXPECT_EQ(NUM_WinPosY, INT32_MIN);
}

TEST_F(Settings, SavingIntoAnExistingFileReplacesValuesAndKeepsOtherLines) {
    write_ini("; kept comment\r\n"
              "[Other]\r\n"
              "x=1\r\n" SECTION "NUM_WinPosX=5\r\n"
              "UnknownKey=keep\r\n"
              "[Later]\r\n"
              "y=2\r\n");
    read_settings();
    EXPECT_EQ(NUM_WinPosX, 5);
    setting_store(ROW_WinPosX, -3);
    write_settings();
    std::string file = read_ini();
    EXPECT_EQ(file.find("; kept comment\r\n[Other]\r\nx=1\r\n"), 0u) << file;
    size_t section = file.find(SECTION);
    size_t later = file.find("[Later]\r\ny=2\r\n");
    ASSERT_NE(section, std::string::npos) << file;
    ASSERT_NE(later, std::string::npos) << file;
    EXPECT_NE(file.find("UnknownKey=keep\r\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("NUM_WinPosX=5"), std::string::npos) << file;
    // The line break in front of the key ties the match to the start of a line. A key that is not
    // found gives npos, which fails the check against the later section, and the second search,
    // from one byte further on, catches a key written twice.
    for (const SettingEntry *row = settings_table; row->key; row++) {
        size_t at = file.find(std::string("\r\n") + row->key + "=");
        EXPECT_GT(at, section) << row->key;
        EXPECT_LT(at, later) << row->key;
        EXPECT_EQ(file.find(std::string("\r\n") + row->key + "=", at + 1), std::string::npos)
            << row->key;
    }
    EXPECT_NE(file.find("\r\nNUM_WinPosX=-3\r\n"), std::string::npos) << file;
}

// The line is the exact text expected in the file, so the added quotes are checked as well as the
// round trip.
struct SurvivalCase {
    const char *passphrase;
    const char *line; // as it stands in the file
};

// Blanks or quotes at either end would be trimmed by the next read.
const SurvivalCase SURVIVAL_CASES[] = {
    {"plain", "STR_PassWord=plain"},
    {"in side", "STR_PassWord=in side"},
    {" lead", "STR_PassWord=\" lead\""},
    {"trail ", "STR_PassWord=\"trail \""},
    {" both ", "STR_PassWord=\" both \""},
    {" ", "STR_PassWord=\" \""},
    {"\ttab", "STR_PassWord=\"\ttab\""},
    {"\"quoted\"", "STR_PassWord=\"\"quoted\"\""},
    {"'single'", "STR_PassWord=\"'single'\""},
    {"\"", "STR_PassWord=\"\"\""},
    {"a'", "STR_PassWord=\"a'\""},
    {" 234567890123456789012345678901", "STR_PassWord=\" 234567890123456789012345678901\""},
    {"", "STR_PassWord="},
};

// A text with a blank or a quote at either end is saved inside an extra pair of double quotes, and
// reading removes just that pair: "quoted" with its own quotes is written with two on each side
// and comes back with one. The 31-character phrase must survive although the quotes make its value
// 33 characters long.
TEST_F(Settings, APassphraseSurvivesSaveAndRestart) {
    for (const SurvivalCase &c : SURVIVAL_CASES) {
        SCOPED_TRACE(std::string("[") + c.passphrase + "]");
        passphrase_store(c.passphrase);
        write_settings();
        std::string file = read_ini();
        EXPECT_NE(file.find(std::string("\r\n") + c.line + "\r\n"), std::string::npos) << file;
        passphrase_store("something else");
        read_settings();
        EXPECT_EQ(stored_passphrase(), padded(c.passphrase));
    }
}

// The value is kept as text so that it reaches the file exactly as written, sign and overflow
// included.
struct CapacityCase {
    const char *value;
    int32_t expected;
};

// The peer list is kept as written, longer than the 255 bytes that count, so
// that the entries past them can be named when they are dropped; only what
// exceeds the storage is cut. A file without the key gives the empty list.
TEST_F(Settings, PeersAreReadAsWrittenUpToTheirStorage) {
    struct Case {
        const char *name;
        std::string line; // empty: no STR_Peers line
        std::string expected;
    };
    std::string long_list;
    // Each name carries the length of the list so far, so no two are alike: host-0.example and its
    // comma and blank take 16 characters, and host-16.example follows.
    while (long_list.size() < 600)
        long_list += "host-" + std::to_string(long_list.size()) + ".example, ";
    long_list += "last.example";
    std::string too_long(PEERS_SETTING_SIZE + 40, 'a');
    const Case cases[] = {
        {"no key", "", ""},
        {"names and addresses", "STR_Peers=office.example, 10.8.0.2 home\r\n",
         "office.example, 10.8.0.2 home"},
        {"longer than the list may be", "STR_Peers=" + long_list + "\r\n", long_list},
        {"longer than the storage", "STR_Peers=" + too_long + "\r\n",
         too_long.substr(0, PEERS_SETTING_SIZE - 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A text that no case expects, so the case without a key shows that the list is emptied
        // and not left alone.
        peers_setting_store("before");
        write_ini(SECTION + c.line);
        read_settings();
        EXPECT_EQ(std::string(STR_Peers), c.expected);
        expect_defaults_except(-1);
        // Saved and read again, the list is the same.
        write_settings();
        peers_setting_store("after");
        read_settings();
        EXPECT_EQ(std::string(STR_Peers), c.expected);
    }
}

// The stored setting itself is already bounded, so code that uses it sees at most 65535. The
// values on both sides of the limit are tried: 65534 and 65535 stay as they are, 65536 is cut.
TEST_F(Settings, TextCapacityIsCappedWhereItIsRead) {
    const CapacityCase cases[] = {
        {"-1", 65535},  {"4294967295", 65535}, {"65536", 65535},       {"70000", 65535}, {"0", 0},
        {"8000", 8000}, {"65535", 65535},      {"-2147483648", 65535}, {"65534", 65534},
    };
    for (const CapacityCase &c : cases) {
        SCOPED_TRACE(c.value);
        write_ini(std::string(SECTION "NUM_ClpTextLen=") + c.value + "\r\n");
        read_settings();
        EXPECT_EQ(NUM_ClpTextLen, c.expected);
    }
}

// A negative value needs no check of its own: -1 taken as unsigned is 4294967295 and falls under
// the same cap.
TEST(ClipTextBound, TakesTheValueAsUnsignedAndCapsIt) {
    EXPECT_EQ(bound_clip_text_len(-1), 65535u);
    EXPECT_EQ(bound_clip_text_len(INT32_MIN), 65535u);
    EXPECT_EQ(bound_clip_text_len(65536), 65535u);
    EXPECT_EQ(bound_clip_text_len(0), 0u);
    EXPECT_EQ(bound_clip_text_len(65535), 65535u);
}

// Without an INI path: every integer row its default, nothing written.
void expect_no_path_behaviour(const std::string &ini_beside_test) {
    // No integer default is 77, so a row that the read below fails to reset is noticed.
    for (int row = 0; row < ROW_PassWord; row++)
        setting_store((SettingRow)row, 77);
    // Unlike the integer rows, the passphrase must outlast the read, because its default is its
    // own storage.
    passphrase_store("before");
    write_settings();
    EXPECT_FALSE(test_fs::file_exists(ini_beside_test));
    read_settings();
    for (int row = 0; row < ROW_PassWord; row++)
        EXPECT_EQ(settings_table[row].value, DEFAULTS[row]) << settings_table[row].key;
    EXPECT_EQ(stored_passphrase(), padded("before"));
}

TEST_F(Settings, NoModulePathMeansDefaultsAndNoFile) {
    ini_set_module_path_source(failing_module_path);
    expect_no_path_behaviour(ini);
}

TEST_F(Settings, AModulePathFillingTheWholeBufferMeansDefaultsAndNoFile) {
    // The name alone is over 300 characters, so the fake source cuts it and returns the buffer's
    // size. That cut path must count as no path at all.
    fake_module = dir + std::string(300, 'x') + ".exe";
    expect_no_path_behaviour(ini);
}

TEST_F(Settings, ADirectoryTooLongForTheIniPathMeansDefaultsAndNoFile) {
    // Drive, directory and "Tavlon.ini" make 260 bytes: one too many. A cut
    // path would end in "Tavlon.in" inside this directory, so it must stay empty.
    std::string longdir = make_dir_of_length(dir, INI_PATH_SIZE - strlen(INI_FILE_NAME));
    ASSERT_FALSE(longdir.empty());
    // This name is shorter than the INI file's: with a directory of 250 bytes the module path
    // takes 255 and still fits, so it is the longer INI name that goes over the limit.
    fake_module = longdir + "a.exe";
    expect_no_path_behaviour(longdir + INI_FILE_NAME);
    EXPECT_TRUE(test_fs::remove_dir(longdir)) << "something was written into " << longdir;
}

TEST_F(Settings, ADirectoryThatJustFitsTheIniPathIsUsed) {
    // One byte less than in the test above: 249 for the directory and 10 for the file name make
    // 259, and the terminator fills the last of the 260.
    std::string longdir = make_dir_of_length(dir, INI_PATH_SIZE - 1 - strlen(INI_FILE_NAME));
    ASSERT_FALSE(longdir.empty());
    fake_module = longdir + "a.exe";
    read_settings();
    setting_store(ROW_TcpipPort, 4321);
    write_settings();
    EXPECT_TRUE(test_fs::file_exists(longdir + INI_FILE_NAME));
    setting_store(ROW_TcpipPort, 0);
    read_settings();
    EXPECT_EQ(NUM_TcpipPort, 4321);
}

TEST_F(Settings, TheIniFileLiesBesideTheExecutable) {
    char path[INI_PATH_SIZE];
    ASSERT_EQ(ini_path(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), ini);
}

// The Linux program names its file (XDG config directory or --config).
TEST_F(Settings, ANamedIniFileIsReadAndWrittenInsteadOfTheOneBesideTheExecutable) {
    // The two files hold different ports, so the number that is read tells which file was used.
    write_ini("[Tavlon Settings]\r\nNUM_TcpipPort=1111\r\n");
    std::string named = dir + "named.ini";
    ASSERT_TRUE(test_fs::write_file(named, "[Tavlon Settings]\r\nNUM_TcpipPort=2222\r\n"));
    ASSERT_EQ(settings_set_ini_file(named.c_str()), 0);
    read_settings();
    EXPECT_EQ(NUM_TcpipPort, 2222);
    setting_store(ROW_TcpipPort, 3333);
    write_settings();
    std::string bytes;
    ASSERT_TRUE(test_fs::read_file(named, &bytes));
    EXPECT_NE(bytes.find("NUM_TcpipPort=3333"), std::string::npos);
    EXPECT_NE(read_ini().find("NUM_TcpipPort=1111"), std::string::npos) << "the other file changed";

    // A path that does not fit is refused and leaves no name behind.
    std::string too_long(INI_FILE_PATH_SIZE, 'x');
    // The text fills the whole size and leaves no room for a terminator. The refusal also drops
    // the name set before, so the next read gives 1111 from the file beside the executable and not
    // the 3333 just saved.
    EXPECT_EQ(settings_set_ini_file(too_long.c_str()), -1);
    read_settings();
    EXPECT_EQ(NUM_TcpipPort, 1111);

    ASSERT_EQ(settings_set_ini_file(named.c_str()), 0);
    // Null goes back to the file beside the executable. The name has to be cleared before the test
    // ends, since TearDown does not do it and later tests would read the named file.
    ASSERT_EQ(settings_set_ini_file(nullptr), 0);
    read_settings();
    EXPECT_EQ(NUM_TcpipPort, 1111);
}

} // namespace
