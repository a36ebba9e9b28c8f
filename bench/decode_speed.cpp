// decode_speed: how fast a pulled text's UTF-8 becomes UTF-16 on each of
// the decoder's paths this processor has, for the two texts of the 16 MB
// pull benchmark (bench/windows_content.py): Japanese, emoji and ASCII
// lines, and ASCII lines. Prints figures only (bench/decode_speed.py runs
// both builds):
//
//   decode_speed [MB [ROUNDS]]    default 16 MB, 7 rounds: the median of each
//
// The text goes in pieces of 64 KB, as the receiver's ring hands it over.
// Every path's units are compared with the portable loop's; a difference or
// a refusal is printed and ends the run with 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clip/utf8_stream.h"
#include "hash_speed.h"

namespace {

const uint32_t PIECE = 64 * 1024;

// The first `size` bytes of `line` with its number 0, 1, 2 ... one after the
// other, cut back to the last whole line.
std::vector<unsigned char> numbered_lines(size_t size, const char *line) {
    std::string text;
    text.reserve(size + 256);
    char buffer[256];
    for (int i = 0; text.size() < size; i++) {
        snprintf(buffer, sizeof buffer, line, i);
        text += buffer;
    }
    size_t end = text.rfind('\n', size - 1);
    text.resize(end == std::string::npos ? 0 : end + 1);
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Decodes the whole text; -1 when a piece was refused.
int decode_all(const std::vector<unsigned char> &text, std::vector<uint16_t> &out,
               uint32_t *units) {
    Utf8Stream s;
    utf8_stream_begin(&s);
    uint32_t n = 0;
    for (size_t at = 0; at < text.size(); at += PIECE) {
        uint32_t size = (uint32_t)std::min<size_t>(PIECE, text.size() - at);
        uint32_t got;
        if (utf8_stream_decode(&s, text.data() + at, size, out.data() + n, &got) != 0) {
            return -1;
        }
        n += got;
    }
    *units = n;
    return utf8_stream_end(&s);
}

// Median seconds of `rounds` decodes on `path`; -1 on a refusal.
double time_path(int path, const std::vector<unsigned char> &text, int rounds,
                 std::vector<uint16_t> &out, uint32_t *units) {
    utf8_stream_use_path(path);
    std::vector<double> took;
    for (int i = 0; i < rounds; i++) {
        double start = seconds_now();
        if (decode_all(text, out, units) != 0) {
            return -1;
        }
        took.push_back(seconds_now() - start);
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    size_t mb = argc > 1 ? (size_t)atoi(argv[1]) : 16;
    int rounds = argc > 2 ? atoi(argv[2]) : 7;
    if (mb == 0 || rounds <= 0) {
        fprintf(stderr, "usage: decode_speed [MB [ROUNDS]]\n");
        return 2;
    }
    const struct {
        const char *name;
        const char *line;
    } texts[] = {
        {"mixed", "bench \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD"
                  "\xE3\x82\xB9\xE3\x83\x88\xE3\x81\xA8\xE7\xB5\xB5\xE6\x96\x87\xE5\xAD\x97 "
                  "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 and ASCII, line %07d\r\n"},
        {"ASCII", "bench plain ASCII text of a log or of code, line %07d\r\n"},
    };
    const char *names[] = {"portable", "SSE2", "SSSE3"};
    int best = utf8_stream_best_path();
    int status = 0;
    printf("%zu MB, pieces of %u KB, median of %d:\n", mb, PIECE / 1024, rounds);
    for (const auto &t : texts) {
        std::vector<unsigned char> text = numbered_lines(mb << 20, t.line);
        std::vector<uint16_t> portable_units(text.size() + 1), units(text.size() + 1);
        uint32_t portable_count = 0;
        double portable =
            time_path(UTF8_PATH_PORTABLE, text, rounds, portable_units, &portable_count);
        for (int path = UTF8_PATH_PORTABLE; path <= UTF8_PATH_SSSE3; path++) {
            if (path > best) {
                printf("  %-5s %-8s  not on this processor\n", t.name, names[path]);
                continue;
            }
            uint32_t count = 0;
            double s = path == UTF8_PATH_PORTABLE ? portable
                                                  : time_path(path, text, rounds, units, &count);
            if (s < 0 || portable < 0) {
                printf("  %-5s %-8s  refused the text\n", t.name, names[path]);
                status = 1;
                continue;
            }
            if (path != UTF8_PATH_PORTABLE &&
                (count != portable_count ||
                 memcmp(units.data(), portable_units.data(), count * sizeof(uint16_t)) != 0)) {
                printf("  %-5s %-8s  units differ from the portable loop's\n", t.name, names[path]);
                status = 1;
                continue;
            }
            printf("  %-5s %-8s %7.1f ms  %7.0f MB/s  (%.1fx the portable loop)\n", t.name,
                   names[path], s * 1000, (double)text.size() / s / 1e6, portable / s);
        }
    }
    utf8_stream_use_path(best);
    return status;
}
