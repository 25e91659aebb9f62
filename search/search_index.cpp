#include "search/search_index.h"

#include <xapian.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace search {
namespace {

// Value slots of a page's document; its data is the page's text, from which
// snippets are cut.
constexpr Xapian::valueno kPathSlot = 0;
constexpr Xapian::valueno kTitleSlot = 1;
constexpr const char* kDamagedKey = "damaged";
// Title words count for this many body words.
constexpr Xapian::termcount kTitleWeight = 5;
constexpr std::size_t kSnippetLength = 240;

// Common English words that alone say nothing about a page.
constexpr const char* kStopWords[] = {
    "a",    "about", "an",    "and",  "are",   "as",    "at",    "be",   "been",  "but",
    "by",   "can",   "do",    "does", "for",   "from",  "had",   "has",  "have",  "he",
    "her",  "his",   "i",     "if",   "in",    "into",  "is",    "it",   "its",   "me",
    "my",   "no",    "not",   "of",   "on",    "or",    "our",   "she",  "so",    "than",
    "that", "the",   "their", "them", "then",  "there", "these", "they", "this",  "those",
    "to",   "too",   "us",    "was",  "we",    "were",  "what",  "when", "where", "which",
    "who",  "why",   "will",  "with", "would", "you",   "your",
};

const Xapian::SimpleStopper& Stopper() {
  static const Xapian::SimpleStopper stopper(std::begin(kStopWords), std::end(kStopWords));
  return stopper;
}

const Xapian::Stem& Stemmer() {
  static const Xapian::Stem stemmer("english");
  return stemmer;
}

bool IsOperator(const std::string& word) {
  return word == "AND" || word == "OR" || word == "NOT" || word == "XOR" || word == "NEAR" ||
         word == "ADJ";
}

Xapian::Query ParsedQuery(std::string_view text, const Xapian::Database& database) {
  Xapian::QueryParser parser;
  parser.set_database(database);
  parser.set_stemmer(Stemmer());
  parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  parser.set_stopper(&Stopper());
  parser.set_default_op(Xapian::Query::OP_AND);
  const std::string query(text);
  try {
    return parser.parse_query(query, Xapian::QueryParser::FLAG_PHRASE |
                                         Xapian::QueryParser::FLAG_BOOLEAN |
                                         Xapian::QueryParser::FLAG_LOVEHATE);
  } catch (const Xapian::QueryParserError&) {
    // An unbalanced quote or a dangling operator: the words as plain words.
    return parser.parse_query(query, 0);
  }
}

}  // namespace

bool HasContentWord(std::string_view query) {
  std::string word;
  const auto isContent = [&] {
    if (word.empty() || IsOperator(word)) return false;
    return !Stopper()(Xapian::Unicode::tolower(word));
  };
  for (Xapian::Utf8Iterator it(query.data(), query.size()); it != Xapian::Utf8Iterator(); ++it) {
    if (Xapian::Unicode::is_wordchar(*it)) {
      Xapian::Unicode::append_utf8(word, *it);
      continue;
    }
    if (isContent()) return true;
    word.clear();
  }
  return isContent();
}

// ---------------------------------------------------------------------------

IndexBuilder::IndexBuilder(std::unique_ptr<Xapian::WritableDatabase> database)
    : database_(std::move(database)) {}

IndexBuilder::~IndexBuilder() = default;

std::unique_ptr<IndexBuilder> IndexBuilder::InFolder(const std::filesystem::path& folder,
                                                     std::string& error) {
  try {
    auto database = std::make_unique<Xapian::WritableDatabase>(
        folder.string(), Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
    return std::unique_ptr<IndexBuilder>(new IndexBuilder(std::move(database)));
  } catch (const Xapian::Error& e) {
    error = e.get_description();
    return nullptr;
  }
}

std::unique_ptr<IndexBuilder> IndexBuilder::InMemory() {
  return std::unique_ptr<IndexBuilder>(new IndexBuilder(
      std::make_unique<Xapian::WritableDatabase>(std::string(), Xapian::DB_BACKEND_INMEMORY)));
}

void IndexBuilder::Add(std::string_view innerPath, const PageText& page) {
  try {
    AddDocument(innerPath, page);
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
}

void IndexBuilder::AddDocument(std::string_view innerPath, const PageText& page) {
  Xapian::TermGenerator generator;
  generator.set_stemmer(Stemmer());
  generator.set_stopper(&Stopper());
  generator.set_stopper_strategy(Xapian::TermGenerator::STOP_STEMMED);
  Xapian::Document document;
  generator.set_document(document);
  generator.index_text(page.title, kTitleWeight);
  generator.increase_termpos();
  generator.index_text(page.body);
  document.add_value(kPathSlot, std::string(innerPath));
  document.add_value(kTitleSlot, page.title);
  document.set_data(page.body);
  database_->add_document(document);
}

bool IndexBuilder::Finish(std::string& error) {
  try {
    database_->set_metadata(kDamagedKey, std::to_string(damaged_));
    database_->commit();
    database_->close();
    return true;
  } catch (const Xapian::Error& e) {
    error = e.get_description();
    return false;
  }
}

std::unique_ptr<SearchIndex> IndexBuilder::FinishInMemory() {
  auto index = std::unique_ptr<SearchIndex>(new SearchIndex(std::move(database_)));
  index->damaged_ = damaged_;
  return index;
}

// ---------------------------------------------------------------------------

SearchIndex::SearchIndex(std::unique_ptr<Xapian::Database> database)
    : database_(std::move(database)) {}

SearchIndex::~SearchIndex() = default;

std::unique_ptr<SearchIndex> SearchIndex::OpenFolder(const std::filesystem::path& folder,
                                                     std::string& error) {
  try {
    auto database = std::make_unique<Xapian::Database>(folder.string());
    const std::string damaged = database->get_metadata(kDamagedKey);
    auto index = std::unique_ptr<SearchIndex>(new SearchIndex(std::move(database)));
    index->damaged_ = damaged.empty() ? 0 : std::stoull(damaged);
    return index;
  } catch (const Xapian::Error& e) {
    error = e.get_description();
  } catch (const std::exception&) {
    error = "the index's page count is damaged";
  }
  return nullptr;
}

std::size_t SearchIndex::Pages() const {
  const std::lock_guard hold(lock_);
  return database_->get_doccount();
}

std::vector<Hit> SearchIndex::Search(std::string_view query, std::size_t limit,
                                     std::chrono::milliseconds timeLimit) const {
  if (limit == 0 || !HasContentWord(query)) return {};
  const std::lock_guard hold(lock_);
  try {
    return Match(query, limit, timeLimit);
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
}

std::vector<Hit> SearchIndex::Match(std::string_view query, std::size_t limit,
                                    std::chrono::milliseconds timeLimit) const {
  std::vector<Hit> hits;
  const Xapian::Query parsed = ParsedQuery(query, *database_);
  if (parsed.empty()) return hits;
  Xapian::Enquire enquire(*database_);
  enquire.set_query(parsed);
  enquire.set_time_limit(std::chrono::duration<double>(timeLimit).count());
  const Xapian::MSet matches =
      enquire.get_mset(0, static_cast<Xapian::doccount>(std::min<std::size_t>(limit, 100000)));
  for (Xapian::MSetIterator it = matches.begin(); it != matches.end(); ++it) {
    const Xapian::Document document = it.get_document();
    Hit& hit = hits.emplace_back();
    hit.path = document.get_value(kPathSlot);
    hit.title = document.get_value(kTitleSlot);
    hit.snippet = matches.snippet(document.get_data(), kSnippetLength, Stemmer(),
                                  Xapian::MSet::SNIPPET_BACKGROUND_MODEL, "<b>", "</b>", "...");
    hit.score = it.get_weight();
  }
  return hits;
}

}  // namespace search
