// "HTML Format" blocks and their fragments: blocks as Windows programs write
// them, malformed ones (every read stays inside the block: each case lives
// in a buffer of exactly its size), and the blocks made here, whose offsets
// are checked by reading the header afresh.
#include "clip/html.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The block in a malloc'd buffer of exactly its size, so that the sanitizer
// sees any read past it.
struct Exact {
    char *bytes;
    uint32_t size;
    // The size is taken from the string, so bytes past the first NUL would count too, and no
    // terminator is added: a reader that expects one runs off the buffer.
    explicit Exact(const std::string &block) : size((uint32_t)block.size()) {
        // malloc(0) may return null, so an empty block gets one byte to point at while `size`
        // stays 0.
        bytes = (char *)malloc(block.size() > 0 ? block.size() : 1);
        memcpy(bytes, block.data(), block.size());
    }
    ~Exact() {
        // The buffer belongs to this object alone; pass its fields on rather than copying it, or
        // it would be freed twice.
        free(bytes);
    }
};

// Returns -1 when the block is refused, leaving `fragment` as it was, and 0 once the fragment has
// been copied out. The reader's buffer is freed here, so callers own nothing.
int read_fragment(const std::string &block, std::string *fragment) {
    Exact exact(block);
    unsigned char *html = nullptr;
    uint32_t size = 0;
    if (html_from_cf_html(exact.bytes, exact.size, &html, &size) != 0) {
        return -1;
    }
    fragment->assign((const char *)html, size);
    // The terminator lies one past the reported size and is not counted in it.
    EXPECT_EQ('\0', html[size]);
    free(html);
    return 0;
}

struct ReadCase {
    const char *name;
    // Offsets in the header count bytes from the block's first byte, header included, so editing
    // any line before the fragment shifts them. In the third case the header takes 105 bytes and
    // "<html><body>" 12, so the fragment starts at 117; its 10 bytes end at 127, the block's size.
    const char *block;
    const char *fragment;
};

TEST(HtmlFormat, FragmentsOfBlocksAsProgramsWriteThem) {
    const ReadCase cases[] = {
        {"padded offsets, CR LF, a long SourceURL line with colons after them, UTF-8",
         "Version:0.9\r\nStartHTML:0000000144\r\nEndHTML:0000000237\r\nStartFragment:0000000180\r\n"
         "EndFragment:0000000201\r\nSourceURL:https://example.org/a?b=c:d\r\n<html>\r\n<body>\r\n"
         u8"<!--StartFragment--><b>日本語</b> 😀<!--EndFragment-->\r\n</body>\r\n</html>",
         u8"<b>日本語</b> 😀"},
        {"bare offsets, LF, no context (StartHTML -1)",
         "Version:1.0\nStartHTML:-1\nEndHTML:-1\nStartFragment:103\nEndFragment:120\n"
         u8"<html><body>\n<!--StartFragment-->a&amp;b <i>Ü</i><!--EndFragment-->\n</body></html>",
         u8"a&amp;b <i>Ü</i>"},
        {"fragment running to the block's last byte, no markers",
         "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000127\r\nStartFragment:0000000117\r\n"
         "EndFragment:0000000127\r\n<html><body><p>end</p>",
         "<p>end</p>"},
        {"empty fragment, CR line ends",
         "Version:0.9\rStartHTML:0000000100\rEndHTML:0000000164\rStartFragment:0000000132\r"
         "EndFragment:0000000132\r<html><body><!--StartFragment--><!--EndFragment--></body></html>",
         ""},
    };
    for (const ReadCase &c : cases) {
        std::string fragment;
        ASSERT_EQ(0, read_fragment(c.block, &fragment)) << c.name;
        EXPECT_EQ(c.fragment, fragment) << c.name;
    }
}

TEST(HtmlFormat, MalformedBlocksAreRefused) {
    // 65 bytes long, so offsets such as 40 and 50 fall inside the block and a case fails for its
    // named reason alone. "end before start" has both offsets within its 99 bytes, and 4294967296
    // would wrap to 0 in 32 bits and look like a good start.
    const char *body = "<html><body><!--StartFragment-->x<!--EndFragment--></body></html>";
    struct Case {
        const char *name;
        std::string block;
    } cases[] = {
        {"empty block", ""},
        {"no header", body},
        {"no StartFragment", std::string("Version:0.9\r\nEndFragment:10\r\n") + body},
        {"no EndFragment", std::string("Version:0.9\r\nStartFragment:10\r\n") + body},
        {"negative offset", std::string("StartFragment:-1\r\nEndFragment:40\r\n") + body},
        {"offset beyond the block", std::string("StartFragment:40\r\nEndFragment:9999\r\n") + body},
        {"end before start", std::string("StartFragment:60\r\nEndFragment:50\r\n") + body},
        {"digits and garbage", std::string("StartFragment:40x\r\nEndFragment:50\r\n") + body},
        {"no digits", std::string("StartFragment:\r\nEndFragment:50\r\n") + body},
        {"beyond 32 bits", std::string("StartFragment:4294967296\r\nEndFragment:50\r\n") + body},
        {"offsets after the header ends",
         std::string("Version:0.9\r\n") + body + "\r\nStartFragment:1\r\nEndFragment:2\r\n"},
    };
    for (const Case &c : cases) {
        std::string fragment;
        EXPECT_EQ(-1, read_fragment(c.block, &fragment)) << c.name;
    }
    // A header cut inside a number: seen whole the block is valid (fragment
    // "StartF"), but the clipboard's block ends one byte earlier, with
    // "EndFragment:" alone; a reader that looked past the end would accept it.
    Exact exact("StartFragment:0\r\nEndFragment:6");
    unsigned char *html = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(0, html_from_cf_html(exact.bytes, exact.size, &html, &size));
    EXPECT_EQ(6u, size);
    free(html);
    // The "6" is still in the buffer, so the sanitizer would not notice a read of it; only the
    // result shows that the size was respected.
    EXPECT_EQ(-1, html_from_cf_html(exact.bytes, exact.size - 1, &html, &size));
}

// The offset that header line `name` gives, read here without the module.
long header_value(const std::string &block, const char *name) {
    // The line break in front ties the match to the start of a line.
    std::string key = std::string("\r\n") + name + ":";
    size_t at = block.find(key);
    if (at == std::string::npos) {
        key = std::string(name) + ":";
        // The block's first line has no break before it, so it is compared at position 0.
        at = block.compare(0, key.size(), key) == 0 ? 0 : std::string::npos;
        if (at == std::string::npos) {
            // Not -1, which is a value a header may really hold.
            return -2;
        }
    } else {
        at += 2;
    }
    // In both branches `at` is now the name's first byte; the 1 skips the colon. strtol reads
    // padded digits in base 10 and stops at the CR.
    return strtol(block.c_str() + at + strlen(name) + 1, nullptr, 10);
}

TEST(HtmlFormat, MadeBlocksHaveOffsetsThatPointWhereTheySay) {
    const std::string fragments[] = {
        "",
        "<b>bold</b>",
        u8"<p>日本語と絵文字 😀👍🏽</p>\r\n<p>Ünïcödé</p>",
        std::string(70000, 'x') + "<br>" + u8"終",
    };
    for (const std::string &fragment : fragments) {
        char *cf = nullptr;
        uint32_t cf_size = 0;
        ASSERT_EQ(0, cf_html_from_html((const unsigned char *)fragment.data(),
                                       (uint32_t)fragment.size(), &cf, &cf_size));
        ASSERT_EQ('\0', cf[cf_size]);
        std::string block(cf, cf_size);
        free(cf);
        EXPECT_EQ(0u, block.find("Version:0.9\r\n"));
        long start_html = header_value(block, "StartHTML");
        long end_html = header_value(block, "EndHTML");
        long start = header_value(block, "StartFragment");
        long end = header_value(block, "EndFragment");
        // Stops the test on a missing line (-2) or "no context" (-1), either of which would become
        // a huge position in the compare below.
        ASSERT_GT(start_html, 0);
        EXPECT_EQ(0u, block.compare(start_html, 6, "<html>"));
        // The end offset is exclusive and leaves out the terminating NUL.
        EXPECT_EQ((long)block.size(), end_html);
        EXPECT_EQ((long)fragment.size(), end - start);
        EXPECT_EQ(fragment, block.substr(start, end - start));
        const char begin_mark[] = "<!--StartFragment-->";
        const char end_mark[] = "<!--EndFragment-->";
        // The markers must touch the fragment on both sides, with no line break between, and stay
        // outside its offsets.
        EXPECT_EQ(begin_mark, block.substr(start - strlen(begin_mark), strlen(begin_mark)));
        EXPECT_EQ(end_mark, block.substr(end, strlen(end_mark)));
        EXPECT_EQ("</html>", block.substr(block.size() - 7));

        std::string back;
        // The round trip comes last because a writer and reader sharing one mistake would still
        // agree; the checks above do not use the reader.
        ASSERT_EQ(0, read_fragment(block, &back));
        EXPECT_EQ(fragment, back);
    }
}

} // namespace
