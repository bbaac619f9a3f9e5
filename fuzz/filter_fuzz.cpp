// qx_dump's filter language. The first byte picks the mode:
//  - even: the rest is filter text as a user might type it; parsing must
//    either fail with a message or give a filter that matches without fault;
//  - odd: the rest drives a generator that builds a random expression (a
//    tree in this file's own small model), writes it out with the
//    language's synonyms, spacing and optional parentheses, parses it, and
//    compares the filter's answer on random transactions with the model's.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "query/filter.h"
#include "query/flow.h"

namespace {

// Reads the input a byte at a time; zeros once it is used up.
struct Bytes {
  const uint8_t* p;
  size_t n;
  // Once the input is used up every byte is 0, so pick returns 0 and coin returns false; the
  // generator then takes its first choices everywhere, which stops the tree from growing.
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // The count must be nonzero, and each call uses one byte even for pick(1). For example, byte 200
  // with pick(6) gives 200 % 6 = 2.
  unsigned pick(unsigned count) { return byte() % count; }
  bool coin() { return (byte() & 1) != 0; }
};

// The values transactions and filters draw from: few, so that they meet.
const char* const kV4[] = {"10.0.0.1", "10.0.1.2", "192.168.1.1", "0.0.0.0", "255.255.255.255", "10.200.3.4"};
// There are five IPv6 and six IPv4 entries; random_flow relies on these counts through its literal
// pick(v6 ? 5 : 6).
const char* const kV6[] = {"2001:db8::1", "2001:db8:0:1::2", "fe80::1", "::", "2001:db8::"};
const uint32_t kNumbers[] = {0, 1, 6, 17, 53, 80, 443, 1000, 65535};
// These are the prefix lengths for net and nexthop. Both tables hold seven entries, matching
// address's pick(7).
const unsigned kV4Len[] = {0, 1, 8, 16, 24, 31, 32};
const unsigned kV6Len[] = {0, 1, 32, 48, 64, 127, 128};

struct Addr {
  bool v6 = false;
  uint8_t b[16] = {};
};

// For IPv4, inet_pton fills only b[0..3], and the other twelve bytes stay zero from Addr's
// initialiser.
Addr addr_of(bool v6, unsigned i) {
  Addr a;
  a.v6 = v6;
  if (v6) {
    inet_pton(AF_INET6, kV6[i], a.b);
  } else {
    inet_pton(AF_INET, kV4[i], a.b);
  }
  return a;
}

// The first len bits of a and b are equal.
bool same_prefix(const uint8_t* a, const uint8_t* b, unsigned len) {
  for (unsigned bit = 0; bit < len; ++bit) {
    unsigned mask = 0x80u >> (bit % 8);
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

// The model's copy of a transaction. Its counters are doubles because the values can reach
// 65535e9.
struct ModelFlow {
  Addr src, dst, nexthop;
  uint32_t sport, dport, proto, in_if, out_if, src_as, dst_as, duration, tos;
  double bytes, packets, flows;
};

enum class Op { eq, ne, gt, lt, ge, le };
// Each row follows the order of Op, and pick(3) selects a spelling; a repeated spelling in a row
// is simply chosen twice as often.
const char* const kOpWords[6][3] = {{"=", "==", "eq"}, {"!=", "ne", "!="}, {">", "gt", ">"},
                                   {"<", "lt", "<"},   {">=", "ge", ">="}, {"<=", "le", "<="}};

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

// kids holds the operands of or_ and and_, and exactly one operand for not_. addr and len serve
// host, net and nexthop; op and value serve the comparisons.
struct Node {
  enum Kind { or_, and_, not_, any, host, net, port, proto, iface, as, nexthop, bytes, packets, flows, duration, tos };
  Kind kind = any;
  int dir = 0;  // 0 either, 1 src/in, 2 dst/out
  Op op = Op::eq;
  double value = 0;
  Addr addr;
  unsigned len = 0;
  std::vector<std::unique_ptr<Node>> kids;
};

// Direction 1 tests only the source or input side, direction 2 only the destination or output
// side, and 0 accepts either side. in_prefix also requires the same address family, so an IPv4
// address never matches an IPv6 transaction.
bool eval(const Node& n, const ModelFlow& f) {
  auto either = [&](double s, double d) {
    bool a = compare(s, n.op, n.value), b = compare(d, n.op, n.value);
    return n.dir == 1 ? a : n.dir == 2 ? b : a || b;
  };
  auto in_prefix = [&](const Addr& x) { return x.v6 == n.addr.v6 && same_prefix(x.b, n.addr.b, n.len); };
  switch (n.kind) {
    case Node::or_:
      for (const auto& k : n.kids)
        if (eval(*k, f)) return true;
      return false;
    case Node::and_:
      for (const auto& k : n.kids)
        if (!eval(*k, f)) return false;
      return true;
    case Node::not_: return !eval(*n.kids[0], f);
    case Node::any: return true;
    case Node::host:
    case Node::net: {
      bool s = in_prefix(f.src), d = in_prefix(f.dst);
      return n.dir == 1 ? s : n.dir == 2 ? d : s || d;
    }
    case Node::nexthop: return in_prefix(f.nexthop);
    case Node::port: return either(f.sport, f.dport);
    // Equality only, because the generator never writes an operator after proto.
    case Node::proto: return f.proto == n.value;
    case Node::iface: return either(f.in_if, f.out_if);
    case Node::as: return either(f.src_as, f.dst_as);
    case Node::bytes: return compare(f.bytes, n.op, n.value);
    case Node::packets: return compare(f.packets, n.op, n.value);
    case Node::flows: return compare(f.flows, n.op, n.value);
    case Node::duration: return compare(f.duration, n.op, n.value);
    case Node::tos: return compare(f.tos, n.op, n.value);
  }
  return false;
}

// Writes the text in the same order as it builds the tree, so the text and the model always
// describe the same expression. text holds the full expression once expr returns.
class Generator {
 public:
  explicit Generator(Bytes* in) : in_(in) {}

  // expr := term (or term)*   term := factor (and factor)*
  std::unique_ptr<Node> expr(int depth) { return chain(Node::or_, depth); }

  std::string text;

 private:
  // Separates each word from the previous one with two spaces in one case out of four, and one
  // space otherwise.
  void word(const std::string& w) {
    if (!text.empty()) text += in_->pick(4) == 0 ? "  " : " ";
    text += w;
  }
  // An or chain takes its operands from and chains, and an and chain takes them from factors, so
  // and binds tighter. A chain with a single operand is returned without a wrapper node.
  std::unique_ptr<Node> chain(Node::Kind k, int depth) {
    auto first = k == Node::or_ ? chain(Node::and_, depth) : factor(depth);
    // a budget of nodes keeps the tree (and the text) small whatever the input
    unsigned more = nodes_ > kMaxNodes ? 0 : in_->pick(depth > 3 ? 1 : 3);
    if (more == 0) return first;
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->kids.push_back(std::move(first));
    for (unsigned i = 0; i < more; ++i) {
      if (k == Node::or_) word(in_->coin() ? "or" : "||");
      else word(in_->coin() ? "and" : "&&");
      n->kids.push_back(k == Node::or_ ? chain(Node::and_, depth) : factor(depth));
    }
    return n;
  }
  // Values 0 and 3 to 7 lead to a primitive, so six in eight do. Parentheses add no node, because
  // the grouping already lives in the tree's shape.
  std::unique_ptr<Node> factor(int depth) {
    ++nodes_;
    unsigned choice = nodes_ > kMaxNodes ? 0 : in_->pick(depth > 5 ? 1 : 8);
    if (choice == 1) {
      word(in_->coin() ? "not" : "!");
      auto n = std::make_unique<Node>();
      n->kind = Node::not_;
      n->kids.push_back(factor(depth + 1));
      return n;
    }
    if (choice == 2) {
      word("(");
      auto n = expr(depth + 1);
      word(")");
      return n;
    }
    return primitive();
  }
  uint32_t number() { return kNumbers[in_->pick(sizeof kNumbers / sizeof kNumbers[0])]; }
  // When the operator is optional and the coin says so, no word is written and the model expects
  // equality.
  Op op(bool optional) {
    if (optional && in_->coin()) return Op::eq;
    unsigned o = in_->pick(6);
    word(kOpWords[o][in_->pick(3)]);
    return static_cast<Op>(o);
  }
  // Returns the direction that eval reads; 0 writes no word at all.
  int direction(const char* a, const char* b) {
    unsigned d = in_->pick(3);
    if (d == 1) word(a);
    if (d == 2) word(b);
    return static_cast<int>(d);
  }
  // Without an explicit length the prefix is the full 32 or 128 bits, so the node matches only
  // that exact address.
  void address(Node* n, bool with_len) {
    bool v6 = in_->coin();
    unsigned i = in_->pick(v6 ? sizeof kV6 / sizeof kV6[0] : sizeof kV4 / sizeof kV4[0]);
    n->addr = addr_of(v6, i);
    std::string t = v6 ? kV6[i] : kV4[i];
    n->len = v6 ? 128 : 32;
    if (with_len && in_->coin()) {
      n->len = v6 ? kV6Len[in_->pick(7)] : kV4Len[in_->pick(7)];
      t += "/" + std::to_string(n->len);
    }
    word(t);
  }
  std::unique_ptr<Node> primitive() {
    auto n = std::make_unique<Node>();
    // Cases 8 to 11 fall through to default, so counter comparisons get four chances in twelve,
    // and port or as gets two.
    switch (in_->pick(12)) {
      case 0: n->kind = Node::any; word("any"); break;
      case 1:
        n->kind = Node::host;
        n->dir = direction("src", "dst");
        word(in_->coin() ? "host" : "ip");
        address(n.get(), false);
        break;
      case 2:
        n->kind = Node::net;
        n->dir = direction("src", "dst");
        word("net");
        address(n.get(), true);
        break;
      case 3:
      case 4:
        n->kind = in_->coin() ? Node::port : Node::as;
        n->dir = direction("src", "dst");
        word(n->kind == Node::port ? "port" : "as");
        n->op = op(true);
        n->value = number();
        word(std::to_string(static_cast<uint32_t>(n->value)));
        break;
      case 5: {
        n->kind = Node::proto;
        word("proto");
        static const struct {
          const char* name;
          int number;
        } kNames[] = {{"icmp", 1}, {"tcp", 6}, {"udp", 17}, {"gre", 47}, {"sctp", 132}};
        if (in_->coin()) {
          const auto& p = kNames[in_->pick(5)];
          word(p.name);
          n->value = p.number;
        } else {
          n->value = number();
          word(std::to_string(static_cast<uint32_t>(n->value)));
        }
        break;
      }
      case 6:
        n->kind = Node::iface;
        n->dir = direction("in", "out");
        word("if");
        n->op = op(true);
        n->value = number();
        word(std::to_string(static_cast<uint32_t>(n->value)));
        break;
      case 7:
        n->kind = Node::nexthop;
        word("nexthop");
        address(n.get(), true);
        break;
      default: {
        static const char* const kNames[] = {"bytes", "packets", "flows", "duration", "tos"};
        unsigned c = in_->pick(5);
        // This relies on the enum order bytes, packets, flows, duration, tos, which matches
        // kNames.
        n->kind = static_cast<Node::Kind>(Node::bytes + c);
        word(kNames[c]);
        n->op = op(true);
        uint32_t v = number();
        static const struct {
          const char* suffix;
          double mult;
        } kScale[] = {{"", 1}, {"k", 1e3}, {"M", 1e6}, {"G", 1e9}, {"K", 1e3}};
        // For example, v = 80 with "k" writes "80k" and gives a value of 80000, which kBig can
        // hold as 80e3.
        const auto& s = kScale[in_->pick(5)];
        n->value = v * s.mult;
        word(std::to_string(v) + s.suffix);
        break;
      }
    }
    return n;
  }

  static constexpr int kMaxNodes = 64;
  Bytes* in_;
  int nodes_ = 0;
};

// A transaction for both sides: the model's and the filter's.
void random_flow(Bytes* in, ModelFlow* m, query::Flow* f) {
  *f = query::Flow{};
  bool v6 = in->coin();
  m->src = addr_of(v6, in->pick(v6 ? 5 : 6));
  m->dst = addr_of(v6, in->pick(v6 ? 5 : 6));
  m->nexthop = addr_of(v6, in->pick(v6 ? 5 : 6));
  f->v6 = v6;
  auto v4 = [](const Addr& a) { return (uint32_t{a.b[0]} << 24) | (uint32_t{a.b[1]} << 16) | (uint32_t{a.b[2]} << 8) | a.b[3]; };
  if (v6) {
    memcpy(f->src6.b, m->src.b, 16);
    memcpy(f->dst6.b, m->dst.b, 16);
    memcpy(f->nexthop6.b, m->nexthop.b, 16);
  } else {
    f->src = v4(m->src);
    f->dst = v4(m->dst);
    f->nexthop = v4(m->nexthop);
  }
  auto num = [in] { return kNumbers[in->pick(sizeof kNumbers / sizeof kNumbers[0])]; };
  f->sport = m->sport = num();
  f->dport = m->dport = num();
  // Half of the time the protocol comes from kNumbers, otherwise it is 47 or 132, so the gre and
  // sctp names can also match.
  f->proto = m->proto = in->coin() ? num() : (in->coin() ? 47 : 132);
  f->in_if = m->in_if = num();
  f->out_if = m->out_if = num();
  f->src_as = m->src_as = num();
  f->dst_as = m->dst_as = num();
  f->duration = m->duration = num();
  f->tos = m->tos = num();
  // 1000 and 1e3 are the same value. 80e3, 443e6 and 65535e9 equal suffixed filter values such as
  // 80k, 443M and 65535G.
  static const double kBig[] = {0, 1, 999, 1000, 1e3, 80e3, 1e6, 443e6, 1e9, 65535e9};
  f->bytes = m->bytes = kBig[in->pick(10)];
  f->packets = m->packets = kBig[in->pick(10)];
  f->flows = m->flows = kBig[in->pick(10)];
}

}  // namespace

// The first byte picks the mode and the rest feeds both paths; in text mode the same bytes that
// form the filter text are also read again by random_flow, so the transactions are drawn from the
// text's own characters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Bytes in{data + 1, size - 1};
  query::Filter filter;
  std::string error;
  if ((data[0] & 1) == 0) {
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!filter.parse(text, &error)) {
      // A failed parse must leave an error message and an empty filter.
      if (error.empty() || !filter.empty()) abort();
      return 0;
    }
    ModelFlow m;
    query::Flow f;
    for (int i = 0; i < 4; ++i) {
      random_flow(&in, &m, &f);
      (void)filter.matches(f);
    }
    return 0;
  }
  // Whatever bytes the generator leaves unread then drive the eight transactions.
  Generator gen(&in);
  std::unique_ptr<Node> model = gen.expr(0);
  if (!filter.parse(gen.text, &error)) {  // every generated expression is valid
    fprintf(stderr, "filter: %s\nrefused: %s\n", gen.text.c_str(), error.c_str());
    abort();
  }
  ModelFlow m;
  query::Flow f;
  for (int i = 0; i < 8; ++i) {
    random_flow(&in, &m, &f);
    if (filter.matches(f) != eval(*model, m)) {
      fprintf(stderr, "filter: %s\nmodel says %d, filter says %d, transaction %d\n", gen.text.c_str(),
              eval(*model, m), filter.matches(f), i);
      abort();
    }
  }
  return 0;
}
