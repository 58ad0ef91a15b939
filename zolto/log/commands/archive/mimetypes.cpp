/*
 * Guesses a MIME type from a path's last component alone, using three fixed tables that are built
 * on first use. guess_mime_type first rewrites suffix aliases into their long form, then peels off
 * one compression suffix, and then looks the remaining suffix up among registered types. split_ext
 * finds the extension for each step, and lookup tries it as written and then lower-cased. The
 * tables are function-local statics, so the language serialises their one-time construction and
 * afterwards they are only read.
 */
#include "zolto/log/commands/archive/mimetypes.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace zolto::log::commands::archive {

namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

// Each alias maps a short suffix to the long form that replaces it. Every long form ends in a
// compression suffix, so ".tgz" becomes ".tar.gz" and the encoding step later leaves ".tar".
const Table& suffix_aliases() {
    static const Table t{
        {".svgz", ".svg.gz"}, {".tgz", ".tar.gz"},   {".taz", ".tar.gz"},
        {".tz", ".tar.gz"},   {".tbz2", ".tar.bz2"}, {".txz", ".tar.xz"},
    };
    return t;
}

// Only the keys matter: guess_mime_type checks that a suffix is present and then drops it, and it
// never returns the value. ".Z" is the one key with a capital letter; "a.Z" matches it exactly,
// while "a.z" does not, since its lower-case retry is still ".z".
const Table& encodings() {
    static const Table t{
        {".gz", "gzip"}, {".Z", "compress"}, {".bz2", "bzip2"}, {".xz", "xz"}, {".br", "br"},
    };
    return t;
}

// Registered types only; extensions without a registered type stay unknown
// (they are then read as text).
const Table& types() {
    // Keys are lower-case suffixes with their dot, so a name such as "REPORT.PDF" reaches ".pdf"
    // only through lookup's lower-case retry.
    static const Table t{
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".doc", "application/msword"},
        {".dot", "application/msword"},
        {".wiz", "application/msword"},
        {".nq", "application/n-quads"},
        {".nt", "application/n-triples"},
        {".bin", "application/octet-stream"},
        {".a", "application/octet-stream"},
        {".dll", "application/octet-stream"},
        {".exe", "application/octet-stream"},
        {".o", "application/octet-stream"},
        {".obj", "application/octet-stream"},
        {".so", "application/octet-stream"},
        {".oda", "application/oda"},
        {".pdf", "application/pdf"},
        {".p7c", "application/pkcs7-mime"},
        {".ps", "application/postscript"},
        {".ai", "application/postscript"},
        {".eps", "application/postscript"},
        {".trig", "application/trig"},
        {".m3u", "application/vnd.apple.mpegurl"},
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".xls", "application/vnd.ms-excel"},
        {".xlb", "application/vnd.ms-excel"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".pot", "application/vnd.ms-powerpoint"},
        {".ppa", "application/vnd.ms-powerpoint"},
        {".pps", "application/vnd.ms-powerpoint"},
        {".pwz", "application/vnd.ms-powerpoint"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".wasm", "application/wasm"},
        {".bcpio", "application/x-bcpio"},
        {".cpio", "application/x-cpio"},
        {".csh", "application/x-csh"},
        {".dvi", "application/x-dvi"},
        {".gtar", "application/x-gtar"},
        {".hdf", "application/x-hdf"},
        {".h5", "application/x-hdf5"},
        {".latex", "application/x-latex"},
        {".mif", "application/x-mif"},
        {".cdf", "application/x-netcdf"},
        {".nc", "application/x-netcdf"},
        {".p12", "application/x-pkcs12"},
        {".pfx", "application/x-pkcs12"},
        {".ram", "application/x-pn-realaudio"},
        {".pyc", "application/x-python-code"},
        {".pyo", "application/x-python-code"},
        {".sh", "application/x-sh"},
        {".shar", "application/x-shar"},
        {".swf", "application/x-shockwave-flash"},
        {".sv4cpio", "application/x-sv4cpio"},
        {".sv4crc", "application/x-sv4crc"},
        {".tar", "application/x-tar"},
        {".tcl", "application/x-tcl"},
        {".tex", "application/x-tex"},
        {".texi", "application/x-texinfo"},
        {".texinfo", "application/x-texinfo"},
        {".roff", "application/x-troff"},
        {".t", "application/x-troff"},
        {".tr", "application/x-troff"},
        {".man", "application/x-troff-man"},
        {".me", "application/x-troff-me"},
        {".ms", "application/x-troff-ms"},
        {".ustar", "application/x-ustar"},
        {".src", "application/x-wais-source"},
        {".xsl", "application/xml"},
        {".rdf", "application/xml"},
        {".wsdl", "application/xml"},
        {".xpdl", "application/xml"},
        {".zip", "application/zip"},
        {".3gp", "audio/3gpp"},
        {".3gpp", "audio/3gpp"},
        {".3g2", "audio/3gpp2"},
        {".3gpp2", "audio/3gpp2"},
        {".aac", "audio/aac"},
        {".adts", "audio/aac"},
        {".loas", "audio/aac"},
        {".ass", "audio/aac"},
        {".au", "audio/basic"},
        {".snd", "audio/basic"},
        {".mp3", "audio/mpeg"},
        {".mp2", "audio/mpeg"},
        {".opus", "audio/opus"},
        {".aif", "audio/x-aiff"},
        {".aifc", "audio/x-aiff"},
        {".aiff", "audio/x-aiff"},
        {".ra", "audio/x-pn-realaudio"},
        {".wav", "audio/x-wav"},
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".gif", "image/gif"},
        {".ief", "image/ief"},
        {".jpg", "image/jpeg"},
        {".jpe", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".heic", "image/heic"},
        {".heif", "image/heif"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".tiff", "image/tiff"},
        {".tif", "image/tiff"},
        {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},
        {".ras", "image/x-cmu-raster"},
        {".pnm", "image/x-portable-anymap"},
        {".pbm", "image/x-portable-bitmap"},
        {".pgm", "image/x-portable-graymap"},
        {".ppm", "image/x-portable-pixmap"},
        {".rgb", "image/x-rgb"},
        {".xbm", "image/x-xbitmap"},
        {".xpm", "image/x-xpixmap"},
        {".xwd", "image/x-xwindowdump"},
        {".eml", "message/rfc822"},
        {".mht", "message/rfc822"},
        {".mhtml", "message/rfc822"},
        {".nws", "message/rfc822"},
        {".css", "text/css"},
        {".csv", "text/csv"},
        {".html", "text/html"},
        {".htm", "text/html"},
        {".md", "text/markdown"},
        {".markdown", "text/markdown"},
        {".n3", "text/n3"},
        {".txt", "text/plain"},
        {".bat", "text/plain"},
        {".c", "text/plain"},
        {".h", "text/plain"},
        {".ksh", "text/plain"},
        {".pl", "text/plain"},
        {".srt", "text/plain"},
        {".rtx", "text/richtext"},
        {".tsv", "text/tab-separated-values"},
        {".vtt", "text/vtt"},
        {".py", "text/x-python"},
        {".etx", "text/x-setext"},
        {".sgm", "text/x-sgml"},
        {".sgml", "text/x-sgml"},
        {".vcf", "text/x-vcard"},
        {".xml", "text/xml"},
        {".mp4", "video/mp4"},
        {".mpeg", "video/mpeg"},
        {".m1v", "video/mpeg"},
        {".mpa", "video/mpeg"},
        {".mpe", "video/mpeg"},
        {".mpg", "video/mpeg"},
        {".mov", "video/quicktime"},
        {".qt", "video/quicktime"},
        {".webm", "video/webm"},
        {".avi", "video/x-msvideo"},
        {".movie", "video/x-sgi-movie"},
    };
    return t;
}

// Splits the final component's extension off: the last "." that has a
// character other than "." before it in the name.
std::pair<std::string, std::string> split_ext(std::string_view path) {
    // The search is confined to the text after the last slash, so a dot in a directory name, as in
    // "a.b/c", yields no extension.
    size_t name_start = path.rfind('/');
    name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot < name_start) return {std::string(path), {}};
    // A leading run of dots is part of the name, not a suffix: for ".bashrc" the first non-dot
    // lies past the dot, and for ".." there is none. Both come back whole with an empty extension,
    // while "a.tar.gz" splits into "a.tar" and ".gz".
    size_t first_other = path.find_first_not_of('.', name_start);
    if (first_other == std::string_view::npos || first_other > dot) return {std::string(path), {}};
    // The base keeps everything before the dot, directories included, so the caller can append an
    // alias to it or split it again.
    return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // Only A–Z are changed, byte by byte; other bytes, including those of non-ASCII characters,
    // pass through, so the result does not depend on the locale.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return out;
}

// Exact suffix first, then its lower-case form.
const std::string_view* lookup(const Table& t, const std::string& ext) {
    // The exact form is tried first so a case-sensitive key such as ".Z" still matches; the retry
    // then catches "X.PNG". The pointer refers into a static table and stays valid after return.
    if (auto it = t.find(ext); it != t.end()) return &it->second;
    if (auto it = t.find(lower_ascii(ext)); it != t.end()) return &it->second;
    return nullptr;
}

}  // namespace

std::optional<std::string_view> guess_mime_type(std::string_view path) {
    auto [base, ext] = split_ext(path);
    // Aliases never chain into themselves; the bound only guards the loop.
    for (int i = 0; i < 8; ++i) {
        // Trace for "logs.tgz": ".tgz" is an alias, so "logs" + ".tar.gz" is split again into
        // "logs.tar" and ".gz". ".gz" is no alias, so the loop stops, the encoding step strips it
        // to "logs" and ".tar", and ".tar" gives "application/x-tar".
        const std::string_view* alias = lookup(suffix_aliases(), ext);
        if (!alias) break;
        std::tie(base, ext) = split_ext(base + std::string(*alias));
    }
    // Only one compression suffix is removed. For "a.gz.gz" the split leaves ".gz" once more,
    // which has no type, so the result is none.
    if (lookup(encodings(), ext)) std::tie(base, ext) = split_ext(base);
    // The returned view points into the static table and outlives the call. An extension with no
    // entry, the empty one included, gives none.
    if (const std::string_view* type = lookup(types(), ext)) return *type;
    return std::nullopt;
}

}  // namespace zolto::log::commands::archive
