#include "tools/ambrel/package_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

#include "codec/memory_stream.h"
#include "package/package_access.h"
#include "platform/file_tree.h"
#include "tools/ambrel/names.h"
#include "tools/ambrel/text.h"

namespace {

constexpr DWORD kReadMode = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr ULONG kFirstReadChunk = 1u << 12;
constexpr ULONG kReadChunk = 1u << 16;

}  // namespace

PackageReader::~PackageReader() { root_.reset(); }

std::unique_ptr<PackageReader> PackageReader::Open(const fs::path& path, std::string& error) {
  std::error_code code;
  const fs::file_status status = fs::status(path, code);
  if (!fs::exists(status)) {
    error = "no such file";
    return nullptr;
  }
  if (fs::is_directory(status)) {
    error = "it is a folder";
    return nullptr;
  }
  std::unique_ptr<PackageReader> reader(new PackageReader());
  // Where the open shuts every other open of the file out, a handler in
  // another process that meets it waits for the lock rather than failing
  // with a share violation; elsewhere a reader keeps no one waiting.
  if (platform::ExclusiveOpenShutsOthersOut())
    reader->lock_ = std::make_unique<PackageLock>(platform::GenericUtf8OfPath(path).c_str());
  const HRESULT hr =
      platform::OpenStorageFileForReader(path, kReadMode, reader->file_, reader->root_);
  if (FAILED(hr)) {
    error = StorageErrorText(hr);
    return nullptr;
  }
  reader->LoadRootSettings();
  return reader;
}

std::unique_ptr<PackageReader> PackageReader::OpenShared(platform::UniqueFd file,
                                                         std::string& error) {
  std::unique_ptr<PackageReader> reader(new PackageReader());
  reader->file_ = std::move(file);
  const HRESULT hr = platform::OpenStorageDescriptor(
      reader->file_.Get(), STGM_READ | STGM_SHARE_DENY_WRITE, reader->root_);
  if (FAILED(hr)) {
    error = StorageErrorText(hr);
    return nullptr;
  }
  reader->LoadRootSettings();
  return reader;
}

void PackageReader::LoadRootSettings() {
  try {
    LoadSettings(settings_, *root_);
  } catch (const SettingsFailure& failure) {
    settings_.Reset();
    settingsProblem_ = failure.text;
  } catch (...) {
    settings_.Reset();
    settingsProblem_ = "the settings stream cannot be read";
  }
  version_ = std::strtod(settings_.versionText.Text(), nullptr);
}

HRESULT SortedElements(platform::Storage& storage,
                       std::vector<platform::StorageElement>& elements) {
  const HRESULT hr = storage.Enumerate(elements);
  if (FAILED(hr)) return hr;
  std::sort(elements.begin(), elements.end(),
            [](const platform::StorageElement& a, const platform::StorageElement& b) {
              return ElementNameLess(a.name, b.name);
            });
  return S_OK;
}

HRESULT ReadStreamStart(platform::Storage& storage, const std::u16string& name,
                        std::uint64_t maxBytes, StreamStart& start) {
  start = StreamStart{};
  HRESULT hr = storage.OpenStream(name.c_str(), kReadMode, start.stream);
  if (FAILED(hr)) return hr;
  std::vector<std::uint8_t>& stored = start.stored;
  // Most streams are small: reads start small and grow with the stream, so
  // that a page costs no more buffer than it needs.
  for (ULONG chunk = kFirstReadChunk;; chunk = std::min(2 * chunk, kReadChunk)) {
    const std::size_t at = stored.size();
    if (at >= maxBytes) return S_OK;
    chunk = static_cast<ULONG>(std::min<std::uint64_t>(chunk, maxBytes - at));
    stored.resize(at + chunk);
    ULONG delivered = 0;
    hr = start.stream->Read(stored.data() + at, chunk, &delivered);
    stored.resize(at + (SUCCEEDED(hr) ? delivered : 0));
    if (FAILED(hr)) return hr;
    if (delivered < chunk) {
      start.whole = true;
      return S_OK;
    }
  }
}

HRESULT ReadStoredStream(platform::Storage& storage, const std::u16string& name,
                         std::vector<std::uint8_t>& stored, std::uint64_t maxBytes) {
  StreamStart start;
  const HRESULT hr = ReadStreamStart(storage, name, maxBytes, start);
  stored = std::move(start.stored);
  return hr;
}

namespace {

void TakeHeader(const ContentHeader& header, DecodedStream& decoded) {
  decoded.hasHeader = header.present;
  decoded.scrambled = header.encoding.scrambled;
  decoded.compressed = header.encoding.compressed;
}

}  // namespace

bool DecodeStoredStream(double version, std::span<const std::uint8_t> stored,
                        DecodedStream& decoded) {
  decoded = DecodedStream{};
  TakeHeader(ContentHeaderOf(version, stored), decoded);
  try {
    MemoryStream plain(0, 4096, nullptr);
    const ContentDecodeResult result = DecodeContentStream(version, stored, plain);
    decoded.status = result.status;
    if (result.status == DecodeStatus::kOutputFull) return false;
    decoded.plain.assign(plain.Data(), plain.Data() + plain.Size());
    decoded.plainBytes = decoded.plain.size();
    return true;
  } catch (...) {
    decoded.plain.clear();
    return false;
  }
}

bool DecodeStoredStream(double version, std::span<const std::uint8_t> stored,
                        DecodedStream& decoded, const ContentStreamDecoder::PlainSink& put) {
  decoded = DecodedStream{};
  TakeHeader(ContentHeaderOf(version, stored), decoded);
  try {
    ContentStreamDecoder decoder(version, stored.size());
    decoded.status = decoder.Feed(stored, true, put);
    decoded.plainBytes = decoder.Produced();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool DecodeStoredStream(double version, std::span<const std::uint8_t> stored,
                        DecodedStream& decoded, std::uint64_t maxPlain) {
  std::vector<std::uint8_t> plain;
  const bool made =
      DecodeStoredStream(version, stored, decoded, [&](std::span<const std::uint8_t> piece) {
        const std::size_t room = static_cast<std::size_t>(maxPlain - plain.size());
        plain.insert(plain.end(), piece.begin(), piece.begin() + std::min(room, piece.size()));
        return piece.size() <= room;
      });
  decoded.plainBytes = plain.size();
  decoded.plain = std::move(plain);
  return made;
}

HRESULT DecodeStreamInPieces(platform::Storage& storage, const std::u16string& name, double version,
                             bool raw, const ContentStreamDecoder::PlainSink& put,
                             DecodedStream& decoded, std::uint64_t& storedBytes) {
  decoded = DecodedStream{};
  storedBytes = 0;
  StreamStart start;
  if (const HRESULT hr = storage.OpenStream(name.c_str(), kReadMode, start.stream); FAILED(hr))
    return hr;
  return DecodeStreamInPieces(start, version, raw, put, decoded, storedBytes);
}

HRESULT DecodeStreamInPieces(StreamStart& start, double version, bool raw,
                             const ContentStreamDecoder::PlainSink& put, DecodedStream& decoded,
                             std::uint64_t& storedBytes) {
  decoded = DecodedStream{};
  storedBytes = 0;
  std::optional<ContentStreamDecoder> decoder;
  try {
    if (!raw) decoder.emplace(version);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Hands on one piece of stored bytes; false once nothing more is wanted.
  const auto handOn = [&](std::span<const std::uint8_t> read, bool last) -> HRESULT {
    storedBytes += read.size();
    if (raw) {
      decoded.plainBytes += read.size();
      if (!read.empty() && !put(read)) decoded.status = DecodeStatus::kOutputFull;
      return S_OK;
    }
    try {
      decoded.status = decoder->Feed(read, last, put);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    TakeHeader(decoder->Header(), decoded);
    decoded.plainBytes = decoder->Produced();
    return S_OK;
  };
  // Whether the stream is done with: its end reached, or the decode over.
  const auto ended = [&](bool last) {
    return last || decoded.status == DecodeStatus::kOutputFull ||
           (!raw && decoded.status != DecodeStatus::kNeedsInput);
  };
  if (!start.stored.empty() || start.whole) {
    const std::vector<std::uint8_t> first = std::move(start.stored);
    if (const HRESULT hr = handOn(first, start.whole); FAILED(hr) || ended(start.whole)) return hr;
  }
  const auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
  for (;;) {
    ULONG delivered = 0;
    if (const HRESULT hr = start.stream->Read(piece.get(), kReadChunk, &delivered); FAILED(hr))
      return hr;
    const bool last = delivered < kReadChunk;
    if (const HRESULT hr = handOn({piece.get(), delivered}, last); FAILED(hr) || ended(last))
      return hr;
  }
}

std::string StorageErrorText(HRESULT hr) {
  switch (hr) {
    case STG_E_FILENOTFOUND:
      return "no such file or stream";
    case STG_E_PATHNOTFOUND:
      return "no such folder";
    case STG_E_ACCESSDENIED:
      return "access denied";
    case STG_E_SHAREVIOLATION:
    case STG_E_LOCKVIOLATION:
      return "it is open in another program";
    case STG_E_FILEALREADYEXISTS:
      return "not a compound file (or a damaged one)";
    case STG_E_DOCFILECORRUPT:
      return "the compound file is damaged";
    case STG_E_INVALIDNAME:
      return "a name a compound file cannot hold";
    case STG_E_MEDIUMFULL:
      return "the disk is full";
    case STG_E_INSUFFICIENTMEMORY:
    case E_OUTOFMEMORY:
      return "out of memory";
    case STG_E_READFAULT:
      return "a read failed (damaged sectors, or a disk error)";
    case STG_E_WRITEFAULT:
      return "write error";
    case STG_E_TOOMANYOPENFILES:
      return "too many open files";
    case E_FAIL:
      return "the path cannot be used (it may hold characters that file names cannot)";
    case E_NOTIMPL:
      return "not offered on this system";
    default: {
      char text[40];
      std::snprintf(text, sizeof text, "error 0x%08X", static_cast<unsigned>(hr));
      return text;
    }
  }
}
