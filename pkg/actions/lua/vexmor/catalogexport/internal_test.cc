/*
 * Runs short Lua scripts against the helpers that the catalog exporters share: export locations,
 * copying and ordering of tables, object paging, and the finding and reading of table descriptors.
 * A test puts the objects it needs into the fake server, sets a require line in front of its
 * script, and compares what the script printed or the error that ended it. Each run gets a hook of
 * its own, so Lua locals never carry over from one run to the next, while the fake's objects stay
 * until the test ends. Where no server behaviour is wanted, a script passes its own client or API
 * function instead.
 */
#include <fmt/format.h>

#include "pkg/actions/lua/vexmor/catalogexport/hook_fixture.h"

namespace vexmor::actions::catalogexport_test {
namespace {

// The trailing space matters: some tests append their call directly to this text, and it then
// shares a line with the require statement.
constexpr char kInternal[] = "local internal = require('vexmor/catalogexport/internal') ";
constexpr char kExtractor[] = "local extractor = require('vexmor/catalogexport/table_extractor') ";

using InternalTest = HookFixture;

TEST_F(InternalTest, DigestPrefixAndStorageURIs) {
  // The tag event also carries a branch_id, to show that the event type picks the ref and not
  // whichever field is set. The last print puts gsub in parentheses because gsub also returns its
  // replacement count; the pattern strips the "chunk:line: " that Lua's error() puts in front of a
  // message.
  const HookRun run = Run(std::string(kInternal) + R"(
local commit = 'a1b2c3d4e5f60718293a4b5c6d7e8f9012345678'
print(internal.short_digest(commit), internal.short_digest('abc'), internal.short_digest(commit, 10))
local post = {event_type = 'post-commit', branch_id = 'main'}
print(internal.get_storage_uri_prefix('s3://bucket/ns', commit, post))
print(internal.get_storage_uri_prefix('s3://bucket/ns/', commit, post))
print(internal.get_storage_uri_prefix('s3://bucket', commit, {event_type = 'post-create-tag', tag_id = 'v1/rc', branch_id = 'x'}))
for _, event in ipairs({'pre-create-branch', 'post-create-branch', 'post-merge'}) do
  print(event, internal.ref_from_branch_or_tag({event_type = event, branch_id = 'b', tag_id = 't'}),
        internal.ref_from_branch_or_tag({event_type = 'pre-create-tag', branch_id = 'b', tag_id = 't'}))
end
for _, uri in ipairs({'s3://bucket/a/b/', 's3://bucket', 'gs://b:9000/%20x'}) do
  local loc = internal.parse_storage_uri(uri)
  print(loc.protocol, loc.bucket, '[' .. loc.key .. ']')
end
local ok, err = pcall(internal.ref_from_branch_or_tag, {event_type = 'pre-commit', branch_id = 'main'})
print(ok, (err:gsub('^[^:]*:%d+: ', '')))
)");
  EXPECT_EQ(run.error, "");
  // Without a length the digest keeps six characters, a longer one on request, and a shorter input
  // stays whole. A namespace gives the same prefix with or without its final slash, and the slash
  // in the tag v1/rc makes two levels. Keys come back percent-decoded, so %20x reads as " x", and
  // a URI with nothing after the bucket has an empty key, not nil.
  EXPECT_EQ(run.out,
            "a1b2c3\tabc\ta1b2c3d4e5\n"
            "s3://bucket/ns/_vexmor/exported/main/a1b2c3/\n"
            "s3://bucket/ns/_vexmor/exported/main/a1b2c3/\n"
            "s3://bucket/_vexmor/exported/v1/rc/a1b2c3/\n"
            "pre-create-branch\tb\tt\n"
            "post-create-branch\tb\tt\n"
            "post-merge\tb\tt\n"
            "s3\tbucket\t[a/b/]\n"
            "s3\tbucket\t[]\n"
            "gs\tb:9000\t[ x]\n"
            "false\tunsupported event type: pre-commit\n");
}

TEST_F(InternalTest, DeepcopySortedKeys) {
  // The writes go to nested tables of the copy, since a shallow copy would pass a check of its top
  // level alone. The list's metatable has to be copied too: it carries the _is_array mark, and
  // sharing one metatable would let a change to the copy reach the source.
  const HookRun run = Run(std::string(kInternal) + R"(
local src = {list = array({1, {x = 'y'}}), map = {k = 'v'}, n = 3}
local copy = internal.deepcopy(src)
copy.list[2].x = 'changed'
copy.map.k = 'changed'
print(src.list[2].x, src.map.k, copy.n, getmetatable(copy.list)._is_array, getmetatable(copy.list) ~= getmetatable(src.list))
print(require('encoding/json').marshal(internal.deepcopy({empty = array({})})))
print(table.concat(internal.sortedKeys({[5] = 1, [-20] = 1, [21] = 1, [0] = 1}), ' '))
print(table.concat(internal.sortedKeys({b = 1, a = 1, c = 1}, function(x, y) return x > y end), ' '))
)");
  EXPECT_EQ(run.error, "");
  // The mark is what makes an empty array marshal as [] after copying, as an empty Lua table alone
  // does not say whether it is a list or a map. There are two newlines because the marshalled text
  // ends with one and print adds another. Number keys sort by value: as strings, 21 would come
  // before 5.
  EXPECT_EQ(run.out,
            "y\tv\t3\ttrue\ttrue\n"
            "{\"empty\":[]}\n\n"
            "-20 0 5 21\n"
            "c b a\n");
}

// What a descriptor or an event names becomes levels of the export location; none may climb out.
TEST_F(InternalTest, ExportLocationsStayInsideTheExportPrefix) {
  // The call field is a whole Lua argument list, parentheses included, so a case can leave out the
  // schema or pass a value of the wrong type. Dots are refused as a complete level, not as
  // characters: "a..b" passes while ".." and "." do not. A table name may span levels, a schema
  // may not, and an empty schema counts as none.
  const struct {
    const char* call;
    const char* want;  // the location, or the end of the error
  } cases[] = {
      {"('p/', 'orders')", "p/orders"},
      {"('p/', 'orders', 'sales')", "p/sales/orders"},
      {"('p/', 'orders', '')", "p/orders"},
      {"('p/', 'a/b')", "p/a/b"},
      {"('p/', 'a..b', 'x.y')", "p/x.y/a..b"},
      {"('p/', '../orders')", "invalid table descriptor: table name \"../orders\" leaves the export location"},
      {"('p/', 'a/../../x')", "invalid table descriptor: table name \"a/../../x\" leaves the export location"},
      {"('p/', '/etc/x')", "invalid table descriptor: table name \"/etc/x\" must be a relative path"},
      {"('p/', 'a//b')", "invalid table descriptor: table name \"a//b\" leaves the export location"},
      {"('p/', 'a/')", "invalid table descriptor: table name \"a/\" leaves the export location"},
      {"('p/', '.')", "invalid table descriptor: table name \".\" leaves the export location"},
      {"('p/', '')", "invalid table descriptor: table name \"\" leaves the export location"},
      {"('p/', 'orders', 'a/b')", "invalid table descriptor: schema \"a/b\" must be a single path level"},
      {"('p/', 'orders', '..')", "invalid table descriptor: schema \"..\" leaves the export location"},
      {"('p/', 'orders', {fields = {}})", "invalid type, string expected"},
  };
  // The outcome of the run picks the check, so the table needs no flag for refusals. A refusal
  // that wrongly succeeded still fails, because the printed location cannot equal the error text.
  for (const auto& c : cases) {
    const HookRun run = Run(std::string(kInternal) + "print(internal.export_table_location" + c.call + ")");
    if (run.error.empty()) {
      EXPECT_EQ(run.out, std::string(c.want) + "\n") << c.call;
    } else {
      // Matched as a part of the message, because Lua may put the script position in front of it.
      EXPECT_NE(run.error.find(c.want), std::string::npos) << c.call << ": " << run.error;
    }
  }
  // A ref may hold slashes, as v1/rc does above, but it passes the same checks as a table name: no
  // "..", no leading slash and not empty.
  for (const char* action :
       {"{event_type = 'post-commit', branch_id = '..'}", "{event_type = 'post-create-tag', tag_id = '/abs'}",
        "{event_type = 'post-commit', branch_id = ''}"}) {
    // The braces of the Lua table are left alone here, because format does not read replacement
    // fields inside its arguments.
    const HookRun run =
        Run(fmt::format("{} internal.get_storage_uri_prefix('s3://b/ns', 'c0ffee', {})", kInternal, action));
    EXPECT_NE(run.error.find("invalid table descriptor: ref"), std::string::npos) << action << ": " << run.error;
  }
  // The commit is checked as well as the ref. At four characters "../x" is shorter than the six of
  // a digest, so shortening would leave it whole and it would become a level that climbs.
  const HookRun digest =
      Run(std::string(kInternal) +
          "internal.get_storage_uri_prefix('s3://b/ns', '../x', {event_type = 'post-commit', branch_id = 'b'})");
  EXPECT_NE(digest.error.find("invalid table descriptor: commit \"../x\""), std::string::npos) << digest.error;
}

TEST_F(InternalTest, ObjectPagerWalksEveryPage) {
  // u/x lies outside the prefix t/ and must not appear in any page.
  for (const char* p : {"t/a", "t/b", "t/c", "t/d", "t/e", "u/x"}) Put(p);
  // The arguments after the commit are the offset, the prefix, the delimiter and the page size. A
  // listing that matches nothing still yields one empty page before nil, so a caller must be ready
  // for a page without entries. The offset is exclusive: starting after t/c leaves t/d and t/e,
  // hence the 2.
  const HookRun run = Run(std::string(kInternal) + R"(
local vexmor = require('vexmor')
local pages = {}
for page in internal.vexmor_object_pager(vexmor, action.repository_id, action.commit_id, '', 't/', '', 2) do
  local paths = {}
  for _, e in ipairs(page) do paths[#paths + 1] = e.path end
  pages[#pages + 1] = '[' .. table.concat(paths, ',') .. ']'
end
print(table.concat(pages, ' '))
local it = internal.vexmor_object_pager(vexmor, action.repository_id, action.commit_id, nil, 'none/')
print(#it(), it(), it())
it = internal.vexmor_object_pager(vexmor, action.repository_id, action.commit_id, 't/c', 't/')
print(#it(), it())
)");
  EXPECT_EQ(run.error, "");
  // Five objects in pages of two: the last page says there is no more, and its next call is nil.
  EXPECT_EQ(run.out, "[t/a,t/b] [t/c,t/d] [t/e]\n0\tnil\tnil\n2\tnil\n");
  // The walk over t/ runs first, so its requests lead the log. The size is asserted, not just
  // expected, to stop the test before it indexes a log that is too short.
  const auto requests = fake_.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].target,
            "/api/v1/repositories/repo1/refs/c0ffee/objects/ls?after=&amount=2&delimiter=&prefix=t%2F");
  // The second page starts after t/b, the last path of the first page, with the slash escaped in
  // the query.
  EXPECT_EQ(requests[1].target,
            "/api/v1/repositories/repo1/refs/c0ffee/objects/ls?after=t%2Fb&amount=2&delimiter=&prefix=t%2F");
}

TEST_F(InternalTest, PagingFailures) {
  // An unknown ref answers 404; an answer without pagination, or one that never moves on, ends
  // the walk instead of looping.
  const HookRun missing =
      Run(std::string(kInternal) + "internal.vexmor_object_pager(require('vexmor'), 'repo1', 'nosuchref')()");
  EXPECT_NE(missing.error.find("vexmor: api return non-2xx404"), std::string::npos) << missing.error;
  // Each answer is the body of a Lua function whose parameter o is the offset handed in. Returning
  // o as next_offset is therefore an answer that claims more pages without moving on. The codes
  // 199 and 301 lie on either side of the 2xx range.
  const struct {
    const char* answer;
    const char* error;
  } cases[] = {
      {"return 200, {results = {}}", "vexmor: api answer without results and pagination"},
      {"return 200", "vexmor: api answer without results and pagination"},
      {"return 200, {results = {}, pagination = {has_more = true, next_offset = o}}",
       "vexmor: api answer has more pages but no new offset"},
      {"return 301, {}", "vexmor: api return non-2xx301"},
      {"return 199, {}", "vexmor: api return non-2xx199"},
  };
  for (const auto& c : cases) {
    // The iterator is called twice, so an error that shows up only when the walk asks for its next
    // page is caught as well.
    const HookRun run = Run(fmt::format(
        "{} local it = internal.vexmor_paginiated_api(function(o) {} end, 'x') it() it()", kInternal, c.answer));
    EXPECT_NE(run.error.find(c.error), std::string::npos) << c.answer << ": " << run.error;
  }
}

TEST_F(InternalTest, DescriptorListing) {
  // Three of these count: orders.yaml, sales/q1.yaml and z_last.yaml. The others fall out for a
  // level starting with "_" or ".", for the extension .yml, or for lying outside _vexmor_tables/.
  // The underscore of that base directory itself hides nothing, nor does one inside a name.
  for (const char* p :
       {"_vexmor_tables/orders.yaml", "_vexmor_tables/sales/q1.yaml", "_vexmor_tables/_drafts/x.yaml",
        "_vexmor_tables/orders.yml", "_vexmor_tables/.x/_y.yaml", "_vexmor_tables/z_last.yaml", "tables/other.yaml"}) {
    Put(p, "name: x\n");
  }
  // Zero padding makes path order agree with number order. The entries then run many/t00 to
  // many/t30 as 1 to 31, orders.yaml as 32, sales/q1.yaml as 33 and z_last.yaml as 34, which the
  // script checks at 1, 33 and 34.
  for (int i = 0; i < 31; ++i) Put(fmt::format("_vexmor_tables/many/t{:02}.yaml", i), "name: x\n");
  const HookRun run = Run(std::string(kExtractor) + R"(
local entries = extractor.list_table_descriptor_entries(require('vexmor'), action.repository_id, action.commit_id)
print(#entries, entries[1].path, entries[1].physical_address, entries[33].path, entries[34].path)
print(extractor.VEXMOR_TABLES_BASE)
-- A listing with a delimiter also holds common prefixes, which are no descriptors.
local client = {list_objects = function()
  return 200, {pagination = {has_more = false}, results = {{path = '_vexmor_tables/dir.yaml', path_type = 'common_prefix'},
                                                          {path = '_vexmor_tables/t.yaml', path_type = 'object'}}}
end}
local found = extractor.list_table_descriptor_entries(client, 'repo1', 'c0ffee')
print(#found, found[1].path)
)");
  EXPECT_EQ(run.error, "");
  // The 31 descriptors of many/ fill more than one page of 30.
  EXPECT_EQ(run.out,
            "34\t_vexmor_tables/many/t00.yaml\ts3://bucket/ns/data/_vexmor_tables/many/t00.yaml\t"
            "_vexmor_tables/sales/q1.yaml\t_vexmor_tables/z_last.yaml\n"
            "_vexmor_tables/\n"
            "1\t_vexmor_tables/t.yaml\n");
}

TEST_F(InternalTest, ReadingDescriptors) {
  Put("_vexmor_tables/orders.yaml",
      "name: orders\ntype: hive\npath: tables/orders\n"
      "schema:\n  fields:\n    - name: id\n      type: integer\n");
  Put("_vexmor_tables/parts.yaml", "name: parts\npartition_columns: [year, month]\n");
  Put("_vexmor_tables/bad.yaml", "name: [unclosed\n");
  Put("_vexmor_tables/scalar.yaml", "just text\n");
  Put("_vexmor_tables/list.yaml", "- name: a\n");
  Put("_vexmor_tables/empty.yaml", "");
  // The orders descriptor has no partition_columns, and the reader fills in an empty list, so
  // callers can take its length without a nil check. Marshalling it shows that the default is
  // marked as an array: it prints [] and not {}.
  const HookRun run = Run(std::string(kExtractor) + R"(
local vexmor = require('vexmor')
local d = extractor.get_table_descriptor(vexmor, 'repo1', 'c0ffee', '_vexmor_tables/orders.yaml')
print(d.name, d.type, d.path, d.schema.fields[1].name, d.schema.fields[1].type, type(d.partition_columns), #d.partition_columns)
print(require('encoding/json').marshal(d.partition_columns))
d = extractor.get_table_descriptor(vexmor, 'repo1', 'c0ffee', '_vexmor_tables/parts.yaml')
print(table.concat(d.partition_columns, ','))
)");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.out, "orders\thive\ttables/orders\tid\tinteger\ttable\t0\n[]\n\nyear,month\n");

  // The scalar, the list and the empty file are not syntax errors, so the parser alone does not
  // stop them; they are refused because a descriptor needs named fields. The messages carry the
  // path, which tells the user which descriptor to look at.
  const struct {
    const char* path;
    const char* error;
  } failures[] = {
      {"_vexmor_tables/missing.yaml", "could not fetch data file: HTTP 404 path: _vexmor_tables/missing.yaml"},
      {"_vexmor_tables/bad.yaml", "yaml"},
      {"_vexmor_tables/scalar.yaml", "invalid table descriptor: _vexmor_tables/scalar.yaml is not a YAML mapping"},
      {"_vexmor_tables/list.yaml", "invalid table descriptor: _vexmor_tables/list.yaml is not a YAML mapping"},
      {"_vexmor_tables/empty.yaml", "invalid table descriptor: _vexmor_tables/empty.yaml is not a YAML mapping"},
  };
  for (const auto& f : failures) {
    const HookRun failed = Run(fmt::format(
        "{} extractor.get_table_descriptor(require('vexmor'), 'repo1', 'c0ffee', '{}')", kExtractor, f.path));
    EXPECT_NE(failed.error.find(f.error), std::string::npos) << f.path << ": " << failed.error;
  }
}

}  // namespace
}  // namespace vexmor::actions::catalogexport_test
