/*
 * Parses a filter expression into a tree of FilterNode and tests flows against it. The Parser
 * splits the whole text into words up front, then descends through levels: expr chains "or", term
 * chains "and", factor handles "not" and parentheses under a depth limit, and primitive reads a
 * single test. Only the first error is recorded, and every later step becomes a no-op once ok_ is
 * false. eval walks the finished tree for each Flow.
 */
#include "query/filter.h"

#include <arpa/inet.h>
#include <netdb.h>

#include "base/addr6.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace query {

// The comparison applied by port, if, as and counter nodes. A missing operator in the text means
// eq.
enum class Op { eq, ne, gt, lt, ge, le };

struct FilterNode {
  enum Kind { and_, or_, not_, any, addr, port, proto, iface, as, counter } kind;
  // and_, or_: every operand of a chain (a and b and c), so that a long
  // chain stays one level deep; not_: one operand.
  std::vector<std::unique_ptr<FilterNode>> kids;
  // For iface nodes, 1 is in and 2 is out; primitive maps its internal 3 and 4 down to these
  // values.
  int dir = 0;  // 0 either, 1 src/in, 2 dst/out
  // net is stored already masked, so a match is (address & mask) == net.
  uint32_t net = 0, mask = 0;
  // An IPv6 address or prefix: it matches IPv6 transactions only, as an
  // IPv4 one matches IPv4 transactions only.
  bool is6 = false;
  qx::Addr6 net6;
  unsigned len6 = 0;
  Op op = Op::eq;
  // proto nodes compare value with plain equality and ignore op.
  double value = 0;
  enum Counter { bytes, packets, flows, duration, tos, nexthop } which = bytes;
};

namespace {

bool compare(double a, Op op, double b) {
  switch (op) {
    case Op::eq: return a == b;
    case Op::ne: return a != b;
    case Op::gt: return a > b;
    case Op::lt: return a < b;
    case Op::ge: return a >= b;
    case Op::le: return a <= b;
  }
  return false;
}

bool eval(const FilterNode& n, const Flow& f) {
  // dir 0 succeeds when either side satisfies the comparison; 1 tests only the source value and 2
  // only the destination value.
  auto either = [&n](double s, double d) {
    if (n.dir == 1) return compare(s, n.op, n.value);
    if (n.dir == 2) return compare(d, n.op, n.value);
    return compare(s, n.op, n.value) || compare(d, n.op, n.value);
  };
  switch (n.kind) {
    // and_ stops at the first false operand and or_ stops at the first true one, so later operands
    // are not evaluated.
    case FilterNode::and_:
      for (const auto& k : n.kids)
        if (!eval(*k, f)) return false;
      return true;
    case FilterNode::or_:
      for (const auto& k : n.kids)
        if (eval(*k, f)) return true;
      return false;
    case FilterNode::not_: return !eval(*n.kids[0], f);
    case FilterNode::any: return true;
    case FilterNode::addr: {
      if (n.is6 != f.v6) return false;
      bool s = n.is6 ? f.src6.cut(n.len6) == n.net6 : (f.src & n.mask) == n.net;
      bool d = n.is6 ? f.dst6.cut(n.len6) == n.net6 : (f.dst & n.mask) == n.net;
      return n.dir == 1 ? s : n.dir == 2 ? d : s || d;
    }
    case FilterNode::port: return either(f.sport, f.dport);
    case FilterNode::proto: return f.proto == n.value;
    case FilterNode::iface: return either(f.in_if, f.out_if);
    case FilterNode::as: return either(f.src_as, f.dst_as);
    case FilterNode::counter:
      switch (n.which) {
        case FilterNode::bytes: return compare(f.bytes, n.op, n.value);
        case FilterNode::packets: return compare(f.packets, n.op, n.value);
        case FilterNode::flows: return compare(f.flows, n.op, n.value);
        case FilterNode::duration: return compare(f.duration, n.op, n.value);
        case FilterNode::tos: return compare(f.tos, n.op, n.value);
        // nexthop reuses the counter kind but does a prefix match, with the same family rule as
        // addr.
        case FilterNode::nexthop:
          if (n.is6 != f.v6) return false;
          return n.is6 ? f.nexthop6.cut(n.len6) == n.net6 : (f.nexthop & n.mask) == n.net;
      }
  }
  return false;
}

struct Word {
  std::string text;
  size_t pos;  // character position in the expression
};

class Parser {
 public:
  // Words split only at whitespace and parentheses. "!=", "&&" and "||" are recognized only where
  // a word starts, so "port>=80" stays one word and fails to parse; operators need spaces around
  // them.
  explicit Parser(const std::string& text) : text_(text) {
    size_t i = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == ' ' || c == '\t' || c == '\n') {
        ++i;
      } else if (c == '!' && i + 1 < text.size() && text[i + 1] == '=') {
        words_.push_back({"!=", i});  // the operator, not "!" and "="
        i += 2;
      } else if (c == '(' || c == ')' || c == '!') {
        words_.push_back({std::string(1, c), i++});
      } else if ((c == '&' || c == '|') && i + 1 < text.size() && text[i + 1] == c) {
        words_.push_back({text.substr(i, 2), i});
        i += 2;
      } else {
        size_t b = i;
        // not strchr: it finds a NUL byte in any set, and the word would
        // never end
        while (i < text.size() && std::string_view(" \t\n()").find(text[i]) == std::string_view::npos) ++i;
        words_.push_back({text.substr(b, i - b), b});
      }
    }
  }

  std::unique_ptr<FilterNode> parse(std::string* error) {
    std::unique_ptr<FilterNode> n;
    if (words_.empty()) {
      ok_ = false;
      error_ = "empty filter expression";
    } else {
      n = expr();
      if (ok_ && at_ < words_.size()) fail("\"and\", \"or\" or the end");
    }
    if (!ok_) {
      *error = error_;
      return nullptr;
    }
    return n;
  }

 private:
  const std::string* peek() const { return at_ < words_.size() ? &words_[at_].text : nullptr; }
  // Advances only when the next word equals a, or b when b is given.
  bool accept(const char* a, const char* b = nullptr) {
    const std::string* w = peek();
    if (w != nullptr && (*w == a || (b != nullptr && *w == b))) {
      ++at_;
      return true;
    }
    return false;
  }
  // The first failure wins. Failures reported later, while the descent unwinds, leave error_
  // unchanged. Positions in the message are 1-based.
  void fail(const std::string& expected) {
    if (!ok_) return;
    ok_ = false;
    if (at_ < words_.size()) {
      const Word& w = words_[at_];
      error_ = "unexpected \"" + shortened(w.text) + "\" at character " + std::to_string(w.pos + 1) +
               ", expected " + expected + "\n" + excerpt(w.pos, w.text.size());
    } else {
      // At the end of the text, the caret stands one column past the last character.
      error_ = "the expression ends where " + expected + " should follow\n" + excerpt(text_.size(), 1);
    }
  }
  // factor calls this only after peek found a word, so words_[at_] exists.
  void fail_depth() {
    ok_ = false;
    const Word& w = words_[at_];
    error_ = "more than " + std::to_string(kMaxFilterDepth) +
             " levels of parentheses and \"not\" at character " + std::to_string(w.pos + 1) + "\n" +
             excerpt(w.pos, w.text.size());
  }
  // A word as the message quotes it: long words (a pasted blob) cut short.
  static std::string shortened(const std::string& w) {
    return w.size() <= kQuoteWord ? w : w.substr(0, kQuoteWord) + "...";
  }
  // The expression around [pos, pos + len), with a caret line under that
  // stretch. A long expression is quoted only near the fault, with "..."
  // where it was cut, so the message stays a few lines whatever its length.
  std::string excerpt(size_t pos, size_t len) const {
    // Example: a 250-character text with a fault at pos 200 and len 5 gives b=170 and e=235. The
    // excerpt shows "..." plus 65 characters plus "...", with the caret 33 columns in.
    len = std::min(len, kQuoteWord);
    size_t b = 0, e = text_.size();
    if (e > kQuoteWhole) {
      b = pos > kQuoteAround ? pos - kQuoteAround : 0;
      e = std::min(text_.size(), pos + len + kQuoteAround);
    }
    std::string head = b > 0 ? "..." : "";
    std::string shown = head + text_.substr(b, e - b) + (e < text_.size() ? "..." : "");
    // Tabs and newlines become single spaces so the caret line stays aligned under the shown text.
    for (char& c : shown)
      if (c == '\t' || c == '\n') c = ' ';
    return "  " + shown + "\n  " + std::string(head.size() + pos - b, ' ') + std::string(len, '^');
  }
  std::unique_ptr<FilterNode> node(FilterNode::Kind k) {
    auto n = std::make_unique<FilterNode>();
    n->kind = k;
    return n;
  }

  // "or" binds loosest: "a or b and c" parses as or_(a, and_(b, c)).
  std::unique_ptr<FilterNode> expr() { return chain(FilterNode::or_, "or", "||", &Parser::term); }
  std::unique_ptr<FilterNode> term() { return chain(FilterNode::and_, "and", "&&", &Parser::factor); }
  // operand [word operand]...: one node holding every operand.
  std::unique_ptr<FilterNode> chain(FilterNode::Kind k, const char* w1, const char* w2,
                                    std::unique_ptr<FilterNode> (Parser::*operand)()) {
    auto first = (this->*operand)();
    // With no connector, the single operand is returned unwrapped, so a lone primitive gets no
    // and_/or_ node around it.
    if (!ok_ || peek() == nullptr || (*peek() != w1 && *peek() != w2)) return first;
    auto n = node(k);
    n->kids.push_back(std::move(first));
    while (ok_ && accept(w1, w2)) n->kids.push_back((this->*operand)());
    return n;
  }
  // Parentheses and "not" are the only recursion; bounding their depth keeps
  // the parser, the matcher and the tree's destructor within a small stack.
  std::unique_ptr<FilterNode> factor() {
    if (!ok_) return nullptr;
    if (peek() != nullptr && (*peek() == "not" || *peek() == "!" || *peek() == "(")) {
      // The check comes before the increment, so at most kMaxFilterDepth "not" or parenthesis
      // levels can nest.
      if (depth_ == kMaxFilterDepth) {
        fail_depth();
        return nullptr;
      }
      ++depth_;
      std::unique_ptr<FilterNode> n;
      if (accept("not", "!")) {
        n = node(FilterNode::not_);
        // "not" takes only a factor, so "not a and b" means (not a) and b.
        n->kids.push_back(factor());
      } else {
        accept("(");
        n = expr();
        if (ok_ && !accept(")")) fail("\")\"");
      }
      --depth_;
      return n;
    }
    return primitive();
  }

  // Rejects an empty word, a parse that consumed nothing, a range error, a negative value, and any
  // word containing x, e or n. That excludes hex, exponents, nan and inf. The position advances
  // only on success.
  bool number(double* out, bool scaled) {
    const std::string* w = peek();
    if (w == nullptr || w->empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = strtod(w->c_str(), &end);
    if (end == w->c_str() || errno != 0 || v < 0 || w->find_first_of("xXeEnN") != std::string::npos)
      return false;
    std::string rest = w->substr(static_cast<size_t>(end - w->c_str()));  // all of it, past any NUL
    // With scaled, exactly one suffix letter is allowed: "1.5k" gives 1500, while "10kb" fails
    // because its rest is two characters.
    if (scaled && rest.size() == 1) {
      switch (rest[0]) {
        case 'k': case 'K': v *= 1e3; break;
        case 'm': case 'M': v *= 1e6; break;
        case 'g': case 'G': v *= 1e9; break;
        case 't': case 'T': v *= 1e12; break;
        default: return false;
      }
    } else if (!rest.empty()) {
      return false;
    }
    *out = v;
    ++at_;
    return true;
  }
  Op op() {
    static const struct {
      const char* w;
      Op op;
    } kOps[] = {{"=", Op::eq},  {"==", Op::eq}, {"eq", Op::eq}, {"!=", Op::ne}, {"ne", Op::ne},
                {">", Op::gt},  {"gt", Op::gt}, {"<", Op::lt},  {"lt", Op::lt}, {">=", Op::ge},
                {"ge", Op::ge}, {"<=", Op::le}, {"le", Op::le}};
    // Each operator is a whole word matched exactly, so the order of the table does not matter.
    for (const auto& o : kOps)
      if (accept(o.w)) return o.op;
    return Op::eq;
  }
  // ADDR or ADDR/LEN into net and mask.
  bool address(FilterNode* n, bool allow_len) {
    const std::string* w = peek();
    if (w == nullptr) return false;
    std::string a = *w;
    // IPv6: any prefix length 0..128
    if (a.find(':') != std::string::npos) {
      if (!allow_len && a.find('/') != std::string::npos) return false;
      if (!qx::parse_prefix6(a.c_str(), &n->net6, &n->len6)) return false;
      n->is6 = true;
      ++at_;
      return true;
    }
    int len = 32;
    size_t slash = a.find('/');
    if (slash != std::string::npos) {
      if (!allow_len) return false;
      std::string l = a.substr(slash + 1);
      if (l.empty() || l.size() > 2 || l.find_first_not_of("0123456789") != std::string::npos)
        return false;
      len = atoi(l.c_str());
      if (len > 32) return false;
      a.resize(slash);
    }
    in_addr in;
    if (inet_pton(AF_INET, a.c_str(), &in) != 1) return false;
    n->mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
    n->net = ntohl(in.s_addr) & n->mask;
    ++at_;
    return true;
  }

  // [src|dst] host|ip|net|port|as ..., [in|out] if ..., any, proto ...,
  // nexthop ... or a counter comparison.
  std::unique_ptr<FilterNode> primitive() {
    int dir = 0;
    // "in" and "out" get 3 and 4 so they can be told apart from src and dst; they must be followed
    // by "if".
    if (accept("src")) dir = 1;
    else if (accept("dst")) dir = 2;
    else if (accept("in")) dir = 3;
    else if (accept("out")) dir = 4;
    if (dir >= 3) {
      // interface still runs after a failure here; its own failures leave the first message in
      // place.
      if (!accept("if")) fail("\"if\"");
      return interface(dir - 2);
    }
    const std::string* w = peek();
    if (w == nullptr) {
      fail("a primitive (host, net, port, proto, if, as, bytes, ...)");
      return nullptr;
    }
    std::string kw = *w;
    if (kw == "host" || kw == "ip" || kw == "net" || kw == "port" || kw == "as") {
      ++at_;
      return kw == "port" || kw == "as" ? port_or_as(kw, dir) : host_or_net(kw, dir);
    }
    // A bare "if" is allowed only without a direction, so "src if" reaches the error below.
    if (dir == 0 && kw == "if") {
      ++at_;
      return interface(0);
    }
    if (dir != 0) {
      fail("host, ip, net, port or as after src/dst");
      return nullptr;
    }
    if (kw == "any") {
      ++at_;
      return node(FilterNode::any);
    }
    if (kw == "proto") {
      ++at_;
      return protocol();
    }
    if (kw == "nexthop") {
      ++at_;
      auto n = node(FilterNode::counter);
      n->which = FilterNode::nexthop;
      if (!address(n.get(), true)) fail("an IPv4 address");
      return n;
    }
    // Any other word is tried as a counter name, and counter reports the failure when the name is
    // unknown.
    return counter(kw);
  }
  // [OP] N after "if" (dir 0), "in if" (1) or "out if" (2).
  std::unique_ptr<FilterNode> interface(int dir) {
    auto n = node(FilterNode::iface);
    n->dir = dir;
    n->op = op();
    // Interface numbers take no k/M/G suffix.
    if (!number(&n->value, false)) fail("an interface number");
    return n;
  }
  // ADDR after host or ip, ADDR[/LEN] after net.
  std::unique_ptr<FilterNode> host_or_net(const std::string& kw, int dir) {
    auto n = node(FilterNode::addr);
    n->dir = dir;
    if (!address(n.get(), kw == "net"))
      fail(kw == "net" ? "an address/length such as 10.0.0.0/8" : "an IPv4 address");
    return n;
  }
  // [OP] N after port or as.
  std::unique_ptr<FilterNode> port_or_as(const std::string& kw, int dir) {
    auto n = node(kw == "port" ? FilterNode::port : FilterNode::as);
    n->dir = dir;
    n->op = op();
    if (!number(&n->value, false)) fail(kw == "port" ? "a port number" : "an AS number");
    return n;
  }
  // A name or number after proto: the common names here, others from the
  // system's protocol list.
  std::unique_ptr<FilterNode> protocol() {
    auto n = node(FilterNode::proto);
    const std::string* p = peek();
    static const struct {
      const char* name;
      int number;
    } kNames[] = {{"icmp", 1}, {"tcp", 6}, {"udp", 17}, {"gre", 47}, {"esp", 50},
                  {"ah", 51},  {"icmp6", 58}, {"sctp", 132}};
    // Built-in names are tried first, then a plain number. Only after both fail is the word looked
    // up with getprotobyname.
    for (const auto& k : kNames)
      if (p != nullptr && *p == k.name) {
        n->value = k.number;
        ++at_;
        return n;
      }
    if (p != nullptr && !number(&n->value, false)) {
      const protoent* pe = getprotobyname(p->c_str());
      if (pe != nullptr) {
        n->value = pe->p_proto;
        ++at_;
        return n;
      }
      fail("a protocol name or number");
    } else if (p == nullptr) {
      fail("a protocol name or number");
    }
    return n;
  }
  // bytes|packets|flows|duration|tos [OP] N, N with k, M, G or T.
  std::unique_ptr<FilterNode> counter(const std::string& kw) {
    static const struct {
      const char* w;
      FilterNode::Counter c;
    } kCounters[] = {{"bytes", FilterNode::bytes},       {"packets", FilterNode::packets},
                     {"flows", FilterNode::flows},       {"duration", FilterNode::duration},
                     {"tos", FilterNode::tos}};
    for (const auto& c : kCounters) {
      if (kw != c.w) continue;
      ++at_;
      auto n = node(FilterNode::counter);
      n->which = c.c;
      n->op = op();
      // Counter values accept the scale suffixes that number handles.
      if (!number(&n->value, true)) fail("a number (k, M, G allowed)");
      return n;
    }
    fail("a primitive (host, net, port, proto, if, as, bytes, packets, flows, ...)");
    return nullptr;
  }

  // Quoted words are cut at 40 characters. An expression longer than 100 characters is quoted only
  // from 30 characters before the fault to 30 after it.
  static constexpr size_t kQuoteWord = 40, kQuoteAround = 30, kQuoteWhole = 100;

  // The parser holds a reference to the text, which must outlive it; Filter::parse keeps it on the
  // stack for that reason.
  const std::string& text_;
  std::vector<Word> words_;
  // at_ is the index of the next unread word and depth_ the current nesting of "not" and
  // parentheses.
  size_t at_ = 0;
  int depth_ = 0;
  bool ok_ = true;
  std::string error_;
};

}  // namespace

Filter::Filter() = default;
Filter::~Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;

bool Filter::parse(const std::string& text, std::string* error) {
  Parser p(text);
  // A failed parse sets root_ to null, replacing any earlier filter.
  root_ = p.parse(error);
  return root_ != nullptr;
}

// With no root, every flow matches.
bool Filter::matches(const Flow& f) const { return root_ == nullptr || eval(*root_, f); }

}  // namespace query
