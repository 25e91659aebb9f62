/*
 * Maps a file extension to a MIME type by a linear search through a constant table of key and type
 * pairs. A lookup by file name cuts the text after the last dot and passes it to the lookup by
 * extension, which tries the table first and turns to the platform only when the table gives empty
 * text. Keys are compared in full, with the argument folded to lower case as it is read, so
 * nothing is copied or allocated on the way. The table is fixed at compile time and the searches
 * through it change no state.
 */
#include "codec/mime_types.h"

#include <iterator>
#include <string_view>

#include "platform/ascii.h"
#include "platform/system_mime_types.h"

namespace {

// Keys are stored in lower case, so only the argument needs folding.
bool MatchesKey(const char16_t* extension, const char16_t* key) {
  // The key sets the length of the walk. An argument that ends early is caught by the comparison
  // itself, because its closing zero differs from the key's character: "ht" against "htm" fails at
  // the third step, and nothing behind the zero is read.
  for (; *key != 0; ++extension, ++key) {
    if (AsciiLower(*extension) != *key) return false;
  }
  // The key is used up here, so the argument must end as well, or a key would match every
  // extension that begins with it. "HTML" against "htm" agrees for three characters and is turned
  // down at the "L"; the row "html" then takes it.
  return *extension == 0;
}

// The common web types first, since most requests are for them; the rest in
// alphabetical order of the key.
constexpr MimeTypeRow kRows[] = {
    {u"htm", u"text/html"},
    {u"html", u"text/html"},
    {u"asp", u"text/html"},
    {u"jpe", u"image/jpeg"},
    {u"jpeg", u"image/jpeg"},
    {u"jpg", u"image/jpeg"},
    {u"gif", u"image/gif"},
    {u"wav", u"audio/x-wav"},
    {u"xml", u"text/xml"},
    {u"txt", u"text/plain"},
    {u"xsl", u"text/xsl"},
    {u"*", u"application/octet-stream"},
    {u"323", u"text/h323"},
    {u"acx", u"application/internet-property-stream"},
    {u"ai", u"application/postscript"},
    {u"aif", u"audio/x-aiff"},
    {u"aifc", u"audio/x-aiff"},
    {u"aiff", u"audio/x-aiff"},
    {u"asf", u"video/x-ms-asf"},
    {u"asr", u"video/x-ms-asf"},
    {u"asx", u"video/x-ms-asf"},
    {u"au", u"audio/basic"},
    {u"avi", u"video/x-msvideo"},
    {u"axs", u"application/olescript"},
    {u"bas", u"text/plain"},
    {u"bcpio", u"application/x-bcpio"},
    {u"bin", u"application/octet-stream"},
    {u"bmp", u"image/bmp"},
    {u"c", u"text/plain"},
    {u"cat", u"application/vnd.ms-pkiseccat"},
    {u"cdf", u"application/x-cdf"},
    {u"cer", u"application/x-x509-ca-cert"},
    {u"class", u"application/octet-stream"},
    {u"clp", u"application/x-msclip"},
    {u"cmx", u"image/x-cmx"},
    {u"cod", u"image/cis-cod"},
    {u"cpio", u"application/x-cpio"},
    {u"crd", u"application/x-mscardfile"},
    {u"crl", u"application/pkix-crl"},
    {u"crt", u"application/x-x509-ca-cert"},
    {u"csh", u"application/x-csh"},
    {u"css", u"text/css"},
    {u"dcr", u"application/x-director"},
    {u"der", u"application/x-x509-ca-cert"},
    {u"dir", u"application/x-director"},
    {u"dll", u"application/x-msdownload"},
    {u"dms", u"application/octet-stream"},
    {u"doc", u"application/msword"},
    {u"dot", u"application/msword"},
    {u"dvi", u"application/x-dvi"},
    {u"dxr", u"application/x-director"},
    {u"eps", u"application/postscript"},
    {u"etx", u"text/x-setext"},
    {u"evy", u"application/envoy"},
    {u"exe", u"application/octet-stream"},
    {u"fif", u"application/fractals"},
    {u"flr", u"x-world/x-vrml"},
    {u"gtar", u"application/x-gtar"},
    {u"gz", u"application/x-gzip"},
    {u"h", u"text/plain"},
    {u"hdf", u"application/x-hdf"},
    {u"hlp", u"application/winhlp"},
    {u"hqx", u"application/mac-binhex40"},
    {u"hta", u"application/hta"},
    {u"htc", u"text/x-component"},
    {u"htt", u"text/webviewhtml"},
    {u"ico", u"image/x-icon"},
    {u"ief", u"image/ief"},
    {u"iii", u"application/x-iphone"},
    {u"ins", u"application/x-internet-signup"},
    {u"isp", u"application/x-internet-signup"},
    {u"jfif", u"image/pipeg"},
    {u"js", u"application/x-javascript"},
    {u"latex", u"application/x-latex"},
    {u"lha", u"application/octet-stream"},
    {u"lsf", u"video/x-la-asf"},
    {u"lsx", u"video/x-la-asf"},
    {u"lzh", u"application/octet-stream"},
    {u"m13", u"application/x-msmediaview"},
    {u"m14", u"application/x-msmediaview"},
    {u"m3u", u"audio/x-mpegurl"},
    {u"man", u"application/x-troff-man"},
    {u"mdb", u"application/x-msaccess"},
    {u"me", u"application/x-troff-me"},
    {u"mht", u"message/rfc822"},
    {u"mhtml", u"message/rfc822"},
    {u"mid", u"audio/mid"},
    {u"mny", u"application/x-msmoney"},
    {u"mov", u"video/quicktime"},
    {u"movie", u"video/x-sgi-movie"},
    {u"mp2", u"video/mpeg"},
    {u"mp3", u"audio/mpeg"},
    {u"mpa", u"video/mpeg"},
    {u"mpe", u"video/mpeg"},
    {u"mpeg", u"video/mpeg"},
    {u"mpg", u"video/mpeg"},
    {u"mpp", u"application/vnd.ms-project"},
    {u"mpv2", u"video/mpeg"},
    {u"ms", u"application/x-troff-ms"},
    {u"mvb", u"application/x-msmediaview"},
    {u"nws", u"message/rfc822"},
    {u"oda", u"application/oda"},
    {u"p10", u"application/pkcs10"},
    {u"p12", u"application/x-pkcs12"},
    {u"p7b", u"application/x-pkcs7-certificates"},
    {u"p7c", u"application/x-pkcs7-mime"},
    {u"p7m", u"application/x-pkcs7-mime"},
    {u"p7r", u"application/x-pkcs7-certreqresp"},
    {u"p7s", u"application/x-pkcs7-signature"},
    {u"pbm", u"image/x-portable-bitmap"},
    {u"pdf", u"application/pdf"},
    {u"pfx", u"application/x-pkcs12"},
    {u"pgm", u"image/x-portable-graymap"},
    {u"pko", u"application/ynd.ms-pkipko"},
    {u"pma", u"application/x-perfmon"},
    {u"pmc", u"application/x-perfmon"},
    {u"pml", u"application/x-perfmon"},
    {u"pmr", u"application/x-perfmon"},
    {u"pmw", u"application/x-perfmon"},
    {u"pnm", u"image/x-portable-anymap"},
    {u"pot", u"application/vnd.ms-powerpoint"},
    {u"ppm", u"image/x-portable-pixmap"},
    {u"pps", u"application/vnd.ms-powerpoint"},
    {u"ppt", u"application/vnd.ms-powerpoint"},
    {u"prf", u"application/pics-rules"},
    {u"ps", u"application/postscript"},
    {u"pub", u"application/x-mspublisher"},
    {u"qt", u"video/quicktime"},
    {u"ra", u"audio/x-pn-realaudio"},
    {u"ram", u"audio/x-pn-realaudio"},
    {u"ras", u"image/x-cmu-raster"},
    {u"rgb", u"image/x-rgb"},
    {u"rmi", u"audio/mid"},
    {u"roff", u"application/x-troff"},
    {u"rtf", u"application/rtf"},
    {u"rtx", u"text/richtext"},
    {u"scd", u"application/x-msschedule"},
    {u"sct", u"text/scriptlet"},
    {u"setpay", u"application/set-payment-initiation"},
    {u"setreg", u"application/set-registration-initiation"},
    {u"sh", u"application/x-sh"},
    {u"shar", u"application/x-shar"},
    {u"sit", u"application/x-stuffit"},
    {u"snd", u"audio/basic"},
    {u"spc", u"application/x-pkcs7-certificates"},
    {u"spl", u"application/futuresplash"},
    {u"src", u"application/x-wais-source"},
    {u"sst", u"application/vnd.ms-pkicertstore"},
    {u"stl", u"application/vnd.ms-pkistl"},
    {u"stm", u"text/html"},
    {u"sv4cpio", u"application/x-sv4cpio"},
    {u"sv4crc", u"application/x-sv4crc"},
    {u"swf", u"application/x-shockwave-flash"},
    {u"t", u"application/x-troff"},
    {u"tar", u"application/x-tar"},
    {u"tcl", u"application/x-tcl"},
    {u"tex", u"application/x-tex"},
    {u"texi", u"application/x-texinfo"},
    {u"texinfo", u"application/x-texinfo"},
    {u"tgz", u"application/x-compressed"},
    {u"tif", u"image/tiff"},
    {u"tiff", u"image/tiff"},
    {u"tr", u"application/x-troff"},
    {u"trm", u"application/x-msterminal"},
    {u"tsv", u"text/tab-separated-values"},
    {u"uls", u"text/iuls"},
    {u"ustar", u"application/x-ustar"},
    {u"vcf", u"text/x-vcard"},
    {u"vrml", u"x-world/x-vrml"},
    {u"wcm", u"application/vnd.ms-works"},
    {u"wdb", u"application/vnd.ms-works"},
    {u"wks", u"application/vnd.ms-works"},
    {u"wmf", u"application/x-msmetafile"},
    {u"wps", u"application/vnd.ms-works"},
    {u"wri", u"application/x-mswrite"},
    {u"wrl", u"x-world/x-vrml"},
    {u"wrz", u"x-world/x-vrml"},
    {u"xaf", u"x-world/x-vrml"},
    {u"xbm", u"image/x-xbitmap"},
    {u"xla", u"application/x-msexcel"},
    {u"xlc", u"application/x-msexcel"},
    {u"xlm", u"application/x-msexcel"},
    {u"xls", u"application/x-msexcel"},
    {u"xlt", u"application/x-msexcel"},
    {u"xlw", u"application/x-msexcel"},
    {u"xof", u"x-world/x-vrml"},
    {u"xpm", u"image/x-xpixmap"},
    {u"xwd", u"image/x-xwindowdump"},
    {u"z", u"application/x-compress"},
    {u"zip", u"application/zip"},
};

// Counted here, where a missing row would otherwise become a row of nulls.
static_assert(std::size(kRows) == MimeTypeTableSize, "the table has one row per extension");

}  // namespace

// The header's extern declaration gives this constant external linkage, which a const at namespace
// scope would otherwise lack. With constinit the array must be initialised at compile time, so
// code that runs during the start-up of other files can already search it. Only the pointers are
// copied from the rows; the texts are literals that last as long as the program.
constinit const std::array<MimeTypeRow, MimeTypeTableSize> MimeTypeTable = std::to_array(kRows);

// Callers may keep the result without copying or freeing it, since each return hands out a pointer
// to a literal.
const char16_t* MimeTypeForExtension(const char16_t* extension) {
  // This has to come before the search, because MatchesKey reads the argument's first character
  // without a test for null.
  if (extension == nullptr) return u"";
  // The rows are tried in table order and the first match ends the search, so the order affects
  // speed, and a key entered twice would answer with its earlier row. An extension without a row
  // costs a pass over the whole table.
  for (const MimeTypeRow& row : MimeTypeTable) {
    if (MatchesKey(extension, row.extension)) return row.mimeType;
  }
  // An empty extension ends up here too, as no key is empty. ReportedMimeType reads the first
  // character of this result, so a null in its place would break that caller.
  return u"";
}

const char16_t* ReportedMimeType(const char16_t* extension) {
  const char16_t* builtIn = MimeTypeForExtension(extension);
  // No row has an empty type, so an empty first character can only mean that the table had no
  // answer. "gif" is settled by its row, while "png", which has none, goes on to the system's
  // lookup. A row therefore takes precedence over whatever the system would say for the same
  // extension.
  return *builtIn != u'\0' ? builtIn : platform::SystemMimeType(extension);
}

// The name must not be null, since its length is measured at once. Callers need to tell a null
// result, which means there was no dot, from the empty text of an extension without a known type.
const char16_t* ReportedMimeTypeOfName(const char16_t* name) {
  const std::u16string_view text(name);
  // The search runs from the end, so only the last suffix counts: in "archive.tar.gz" it finds the
  // dot at index 11, and the extension is "gz".
  const std::size_t dot = text.rfind(u'.');
  // The extension is passed as a pointer into the name rather than as a view, because the lookup
  // relies on a closing zero and the tail of the name shares the name's own. A name that ends in
  // its dot yields an empty extension, which is still looked up and does not count as having none.
  return dot == std::u16string_view::npos ? nullptr : ReportedMimeType(name + dot + 1);
}
