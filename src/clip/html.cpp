// "HTML Format" and the plain fragment. The header is a run of "Name:value"
// lines ended by CR LF, LF or CR; its offsets count bytes from the start of
// the block. Readers differ in which offsets they trust: Wine's bridge hands
// X the bytes between the fragment offsets, Windows programs mostly the same,
// so those are the ones read here and the ones written exactly.
#include "clip/html.h"

#include <stdlib.h>
#include <string.h>

namespace {

enum { OFFSET_DIGITS = 10 };

const char DOCUMENT_START[] = "<html><body>\r\n<!--StartFragment-->";
const char DOCUMENT_END[] = "<!--EndFragment-->\r\n</body>\r\n</html>";

// The value of header line `name` in the header at the block's start, as a
// non-negative number that fits 32 bits: 0 and *value, or -1 when the header
// has no such line or its value is not such a number.
int header_offset(const char *cf, uint32_t size, const char *name, uint32_t *value) {
    size_t name_length = strlen(name);
    uint32_t at = 0;
    while (at < size) {
        uint32_t end = at;
        while (end < size && cf[end] != '\r' && cf[end] != '\n') {
            end++;
        }
        const char *line = cf + at;
        uint32_t length = end - at;
        const char *colon = (const char *)memchr(line, ':', length);
        if (colon == nullptr || line[0] == '<') {
            return -1; // past the header (a SourceURL line may be long, so no cap)
        }
        if ((size_t)(colon - line) == name_length && memcmp(line, name, name_length) == 0) {
            const char *digit = colon + 1;
            const char *stop = line + length;
            while (digit < stop && *digit == ' ') {
                digit++;
            }
            if (digit < stop && *digit == '+') {
                digit++;
            }
            uint64_t number = 0;
            int digits = 0;
            while (digit < stop && *digit >= '0' && *digit <= '9') {
                number = number * 10 + (uint64_t)(*digit - '0');
                if (number > UINT32_MAX) {
                    return -1;
                }
                digit++;
                digits++;
            }
            while (digit < stop && *digit == ' ') {
                digit++;
            }
            if (digits == 0 || digit != stop) {
                return -1; // "-1", empty, or trailing garbage
            }
            *value = (uint32_t)number;
            return 0;
        }
        // Next line: CR LF, LF or CR.
        at = end;
        if (at < size && cf[at] == '\r') {
            at++;
        }
        if (at < size && cf[at] == '\n') {
            at++;
        }
    }
    return -1;
}

// Writes `name`, a colon and `value` in OFFSET_DIGITS digits, CR LF.
char *put_offset(char *out, const char *name, uint32_t value) {
    size_t length = strlen(name);
    memcpy(out, name, length);
    out += length;
    *out++ = ':';
    for (int i = OFFSET_DIGITS - 1; i >= 0; i--) {
        out[i] = (char)('0' + value % 10);
        value /= 10;
    }
    out += OFFSET_DIGITS;
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

} // namespace

int html_from_cf_html(const char *cf, uint32_t size, unsigned char **html, uint32_t *html_size) {
    uint32_t start, end;
    if (cf == nullptr || header_offset(cf, size, "StartFragment", &start) != 0 ||
        header_offset(cf, size, "EndFragment", &end) != 0 || start > end || end > size) {
        return -1;
    }
    uint32_t length = end - start;
    unsigned char *copy = (unsigned char *)malloc((size_t)length + 1);
    if (copy == nullptr) {
        return -1;
    }
    memcpy(copy, cf + start, length);
    copy[length] = '\0';
    *html = copy;
    *html_size = length;
    return 0;
}

int cf_html_from_html(const unsigned char *html, uint32_t size, char **cf, uint32_t *cf_size) {
    static const char version[] = "Version:0.9\r\n";
    const uint32_t offset_line = OFFSET_DIGITS + 2; // digits, CR LF
    const uint32_t header = (uint32_t)(sizeof version - 1) + 4 * offset_line +
                            (uint32_t)(strlen("StartHTML:") + strlen("EndHTML:") +
                                       strlen("StartFragment:") + strlen("EndFragment:"));
    const uint32_t start = (uint32_t)(sizeof DOCUMENT_START - 1);
    const uint32_t end = (uint32_t)(sizeof DOCUMENT_END - 1);
    // Ten digits hold every 32-bit offset; the whole must fit 32 bits.
    if ((uint64_t)header + start + size + end >= UINT32_MAX) {
        return -1;
    }
    uint32_t total = header + start + size + end;
    char *block = (char *)malloc((size_t)total + 1);
    if (block == nullptr) {
        return -1;
    }
    char *out = block;
    memcpy(out, version, sizeof version - 1);
    out += sizeof version - 1;
    out = put_offset(out, "StartHTML", header);
    out = put_offset(out, "EndHTML", total);
    out = put_offset(out, "StartFragment", header + start);
    out = put_offset(out, "EndFragment", header + start + size);
    memcpy(out, DOCUMENT_START, start);
    out += start;
    if (size > 0) {
        memcpy(out, html, size);
    }
    out += size;
    memcpy(out, DOCUMENT_END, end);
    out += end;
    *out = '\0';
    *cf = block;
    *cf_size = total;
    return 0;
}
