/* Writes a table of URLs as WebKit's own URL parser on this system writes
 * them, for the unit test that checks the shell's parser against the engine
 * (tests/unit/url_webkit_test.cpp).
 *
 * It makes varied host names from a seeded generator (Unicode letters of many
 * scripts, upper case, symbols and emoji, Punycode, full stops of other
 * scripts, empty labels, IPv4-like numbers, percent-encoding, joiners and
 * ignored code points, user info and ports), hands each URL to
 * webkit_uri_request_new and reads back webkit_uri_request_get_uri.
 *
 * WebKitURIRequest reads its argument as Latin-1, so every code point above
 * U+00FF goes in percent-encoded as UTF-8, which the URL parser decodes in a
 * host. The scheme is written in upper case: a URL WebKit accepts comes back
 * with it lower-cased, one it refuses comes back exactly as it went in.
 *
 * Usage: lumivora_webkit_url_table [SEED [COUNT]] > table.tsv
 * Output: comment lines starting with '#', then one accepted URL a line:
 * the input (bytes outside printable ASCII as \xHH), WebKit's URL and its
 * host, separated by tabs. No display is needed. */

#include <webkit2/webkit2.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- A small deterministic generator (xorshift64*) --------------------- */

static uint64_t rng_state;

static uint32_t next_u32(void) {
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return (uint32_t)((rng_state * 2685821657736338717ULL) >> 32);
}

static uint32_t below(uint32_t n) { return n == 0 ? 0 : next_u32() % n; }
static int chance(uint32_t percent) { return below(100) < percent; }

/* ---- Code points and their spelling ---------------------------------- */

typedef struct {
    uint32_t cp[128];
    size_t len;
} Label;

static void push(Label* l, uint32_t cp) {
    if (l->len < sizeof l->cp / sizeof l->cp[0]) l->cp[l->len++] = cp;
}

static size_t utf8(uint32_t cp, unsigned char* out) {
    if (cp < 0x80) {
        out[0] = (unsigned char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (unsigned char)(0xC0 | (cp >> 6));
        out[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (unsigned char)(0xE0 | (cp >> 12));
        out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (unsigned char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (unsigned char)(0xF0 | (cp >> 18));
    out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (unsigned char)(0x80 | (cp & 0x3F));
    return 4;
}

static void put_percent(GString* s, unsigned char b) {
    static const char upper[] = "0123456789ABCDEF", lower[] = "0123456789abcdef";
    const char* hex = chance(50) ? upper : lower;
    g_string_append_c(s, '%');
    g_string_append_c(s, hex[b >> 4]);
    g_string_append_c(s, hex[b & 0xF]);
}

/* Appends one code point as WebKit can take it: ASCII as it is (or
 * percent-encoded now and then), U+0080..U+00FF as a Latin-1 byte or
 * percent-encoded UTF-8, everything else percent-encoded UTF-8. */
static void put_code_point(GString* s, uint32_t cp) {
    unsigned char bytes[4];
    const size_t n = utf8(cp, bytes);
    if (cp < 0x80) {
        if (chance(4) && cp != '%') put_percent(s, (unsigned char)cp);
        else g_string_append_c(s, (char)cp);
    } else if (cp < 0x100 && chance(50)) {
        g_string_append_c(s, (char)cp);
    } else {
        for (size_t i = 0; i < n; ++i) put_percent(s, bytes[i]);
    }
}

/* ---- Punycode (RFC 3492), to write labels as xn-- ---------------------- */

static uint32_t adapt(uint32_t delta, uint32_t points, int first) {
    delta = first ? delta / 700 : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > 455) {
        delta /= 35;
        k += 36;
    }
    return k + 36 * delta / (delta + 38);
}

static void punycode(const Label* l, GString* out) {
    uint32_t basic = 0;
    for (size_t i = 0; i < l->len; ++i)
        if (l->cp[i] < 0x80) {
            g_string_append_c(out, (char)l->cp[i]);
            ++basic;
        }
    uint32_t h = basic, n = 128, delta = 0, bias = 72;
    if (basic > 0) g_string_append_c(out, '-');
    while (h < l->len) {
        uint32_t m = UINT32_MAX;
        for (size_t i = 0; i < l->len; ++i)
            if (l->cp[i] >= n && l->cp[i] < m) m = l->cp[i];
        delta += (m - n) * (h + 1);
        n = m;
        for (size_t i = 0; i < l->len; ++i) {
            if (l->cp[i] < n) ++delta;
            if (l->cp[i] == n) {
                uint32_t q = delta;
                for (uint32_t k = 36;; k += 36) {
                    const uint32_t t = k <= bias ? 1 : (k >= bias + 26 ? 26 : k - bias);
                    if (q < t) break;
                    const uint32_t d = t + (q - t) % (36 - t);
                    g_string_append_c(out, (char)(d < 26 ? 'a' + d : '0' + d - 26));
                    q = (q - t) / (36 - t);
                }
                g_string_append_c(out, (char)(q < 26 ? 'a' + q : '0' + q - 26));
                bias = adapt(delta, h + 1, h == basic);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
}

/* ---- Host names -------------------------------------------------------- */

typedef struct {
    uint32_t first, last;
} Range;

/* Letters and marks of many scripts, symbols, emoji, and code points that
 * IDNA maps, ignores or disallows. */
static const Range kScripts[] = {
    {0x00C0, 0x00FF}, {0x0100, 0x017F}, {0x0180, 0x024F}, {0x0370, 0x03FF}, {0x0400, 0x04FF},
    {0x0530, 0x058F}, {0x05D0, 0x05EA}, {0x0620, 0x064A}, {0x0660, 0x0669}, {0x06F0, 0x06F9},
    {0x0900, 0x097F}, {0x0E00, 0x0E5B}, {0x10A0, 0x10FF}, {0x1100, 0x11FF}, {0x1E00, 0x1EFF},
    {0x2000, 0x206F}, {0x2100, 0x214F}, {0x2150, 0x218F}, {0x2190, 0x21FF}, {0x2460, 0x24FF},
    {0x2600, 0x26FF}, {0x2700, 0x27BF}, {0x3040, 0x30FF}, {0x3000, 0x303F}, {0x4E00, 0x4FFF},
    {0xAC00, 0xAD00}, {0xFB00, 0xFB4F}, {0xFE00, 0xFE0F}, {0xFE30, 0xFE4F}, {0xFF01, 0xFF5E},
    {0x1D400, 0x1D7FF}, {0x1F300, 0x1F5FF}, {0x1F600, 0x1F64F}, {0x1F900, 0x1F9FF},
    {0x1F1E6, 0x1F1FF}, {0xE0100, 0xE01EF},
};

/* Single code points worth meeting often. */
static const uint32_t kSpecial[] = {
    0x00AD, 0x034F, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x180B, 0x180E, 0x3002, 0xFF0E,
    0xFF61, 0x00DF, 0x03C2, 0x1E9E, 0x0130, 0x0131, 0x212A, 0x2126, 0x00B7, 0x0375, 0x05F3,
    0x30FB, 0x0660, 0x06F0, 0x2603, 0x2605, 0x2665, 0x2713, 0x1F4A9, 0x1F600, 0x1F44D, 0xFFFD,
    0xE000, 0x10FFFD, 0x0378, 0xFDD0, 0x2488, 0x2474, 0x00A0, 0x3000, 0x2024, 0xFE52, 0x0301,
    0x0308, 0x094D,
};

static const char kAsciiExtra[] = "-_~!$&'()*+,;=.";

static uint32_t random_code_point(void) {
    const uint32_t pick = below(100);
    if (pick < 45) {
        const Range r = kScripts[below(sizeof kScripts / sizeof kScripts[0])];
        return r.first + below(r.last - r.first + 1);
    }
    if (pick < 70) return kSpecial[below(sizeof kSpecial / sizeof kSpecial[0])];
    if (pick < 85) return 'a' + below(26);
    if (pick < 92) return 'A' + below(26);
    if (pick < 96) return (uint32_t)kAsciiExtra[below(sizeof kAsciiExtra - 1)];
    /* Anywhere at all, surrogates left out (they cannot be written in UTF-8). */
    for (;;) {
        const uint32_t cp = chance(70) ? 0x80 + below(0xFF80) : 0x10000 + below(0x100000);
        if (cp < 0xD800 || cp > 0xDFFF) return cp;
    }
}

static void ascii_label(GString* s) {
    const uint32_t n = 1 + below(12);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t pick = below(10);
        char c;
        if (pick < 5) c = (char)('a' + below(26));
        else if (pick < 7) c = (char)('A' + below(26));
        else if (pick < 9) c = (char)('0' + below(10));
        else c = '-';
        g_string_append_c(s, c);
    }
}

static void unicode_label(Label* l) {
    const uint32_t n = 1 + below(chance(10) ? 70 : 8);
    for (uint32_t i = 0; i < n; ++i) push(l, random_code_point());
}

static void number_label(GString* s) {
    switch (below(5)) {
        case 0: g_string_append_printf(s, "%u", below(300)); break;
        case 1: g_string_append_printf(s, "0x%X", below(0x1FF)); break;
        case 2: g_string_append_printf(s, "0%o", below(0x1FF)); break;
        case 3: g_string_append_printf(s, "%u", next_u32()); break;
        default: g_string_append_printf(s, "0x%x", next_u32()); break;
    }
}

static void label(GString* s) {
    const uint32_t pick = below(100);
    if (pick < 20) {
        ascii_label(s);
    } else if (pick < 30) {
        number_label(s);
    } else if (pick < 45) {
        /* A Unicode label written as Punycode, perhaps with odd case, perhaps
         * with an ignored code point after it. */
        Label l = {.len = 0};
        unicode_label(&l);
        GString* p = g_string_new(chance(80) ? "xn--" : "XN--");
        punycode(&l, p);
        if (chance(15)) g_string_ascii_up(p);
        g_string_append(s, p->str);
        if (chance(15)) put_code_point(s, chance(50) ? 0x00AD : 0x200B);
        g_string_free(p, TRUE);
    } else if (pick < 50) {
        /* "xn--" and whatever follows: mostly not Punycode at all. */
        g_string_append(s, "xn--");
        ascii_label(s);
    } else {
        Label l = {.len = 0};
        unicode_label(&l);
        for (size_t i = 0; i < l.len; ++i) put_code_point(s, l.cp[i]);
    }
}

static void host(GString* s) {
    if (chance(8)) {
        /* IPv4 in its many spellings. */
        const uint32_t parts = 1 + below(4);
        for (uint32_t i = 0; i < parts; ++i) {
            if (i > 0) g_string_append_c(s, '.');
            number_label(s);
        }
        if (chance(20)) g_string_append_c(s, '.');
        return;
    }
    const uint32_t labels = 1 + below(4);
    for (uint32_t i = 0; i < labels; ++i) {
        if (i > 0) {
            const uint32_t pick = below(100);
            if (pick < 85) g_string_append_c(s, '.');
            else put_code_point(s, pick < 90 ? 0x3002 : pick < 95 ? 0xFF0E : 0xFF61);
            if (chance(3)) g_string_append_c(s, '.'); /* an empty label */
        }
        label(s);
    }
    if (chance(10)) g_string_append_c(s, '.');
}

static void url(GString* s) {
    static const char* const kSchemes[] = {"HTTP://", "HTTPS://", "Http://", "hTTps://"};
    g_string_append(s, kSchemes[below(4)]);
    if (chance(8)) g_string_append(s, chance(50) ? "User:Pass@" : "u%41@");
    host(s);
    if (chance(10)) g_string_append_printf(s, ":%u", chance(50) ? 80 + below(2) * 363 : below(65536));
    if (chance(70)) g_string_append(s, "/p");
}

/* ---- Output ------------------------------------------------------------ */

static void put_escaped(FILE* f, const char* s) {
    for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
        if (*p < 0x20 || *p >= 0x7F || *p == '\\') fprintf(f, "\\x%02X", *p);
        else fputc(*p, f);
    }
}

/* The host of a URL in WebKit's serialisation, where the authority ends at the
 * first '/', '?' or '#', user info ends at the last '@', and only a port
 * follows a ':' outside brackets. */
static char* host_of(const char* href) {
    const char* begin = strstr(href, "://");
    if (!begin) return NULL;
    begin += 3;
    const char* end = begin + strcspn(begin, "/?#");
    for (const char* p = begin; p < end; ++p)
        if (*p == '@') begin = p + 1;
    const char* host_end = end;
    if (*begin == '[') {
        const char* close = memchr(begin, ']', (size_t)(end - begin));
        if (close) host_end = close + 1;
    } else {
        for (const char* p = begin; p < end; ++p)
            if (*p == ':') {
                host_end = p;
                break;
            }
    }
    return g_strndup(begin, (size_t)(host_end - begin));
}

int main(int argc, char** argv) {
    const unsigned long long seed = argc > 1 ? strtoull(argv[1], NULL, 10) : 1;
    const unsigned long count = argc > 2 ? strtoul(argv[2], NULL, 10) : 20000;
    rng_state = seed * 0x9E3779B97F4A7C15ULL + 1;

    GHashTable* seen = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    unsigned long accepted = 0;
    printf("# URLs as WebKitGTK %u.%u.%u writes them; made by tests/tools/webkit_url_table.c "
           "with seed %llu from %lu inputs.\n",
           webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(),
           seed, count);
    printf("# input\twebkit-url\thost\n");
    for (unsigned long i = 0; i < count; ++i) {
        GString* in = g_string_new(NULL);
        url(in);
        WebKitURIRequest* request = webkit_uri_request_new(in->str);
        const char* out = webkit_uri_request_get_uri(request);
        /* A refused URL comes back as it went in, scheme in upper case. */
        if (out && strncmp(out, "http", 4) == 0 && !g_hash_table_contains(seen, out)) {
            char* h = host_of(out);
            if (h) {
                g_hash_table_add(seen, g_strdup(out));
                put_escaped(stdout, in->str);
                printf("\t%s\t%s\n", out, h);
                ++accepted;
                g_free(h);
            }
        }
        g_object_unref(request);
        g_string_free(in, TRUE);
    }
    fprintf(stderr, "%lu of %lu inputs accepted by WebKit (distinct URLs)\n", accepted, count);
    g_hash_table_destroy(seen);
    return 0;
}
