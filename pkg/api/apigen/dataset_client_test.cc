// The configuration, health, Iceberg, dataset and dataset metadata-key operations of the generated
// client: one golden table of requests per family and the answers each operation declares.

#include "pkg/api/apigen/golden_testing.h"
#include "pkg/api/apiruntime/json.h"

namespace vexmor::api::apigen::optables {
namespace {

// Checks the generated client against a loopback server, in both directions. Request tables run an
// operation through a generic lambda and compare the method, path, query, content type and body
// that arrive with golden text. Answer tables and the decoding test go the other way, from a
// canned response to the typed fields of the result. The fixture supplies the shared server,
// client and context, and a canned response has to be set with Respond before the call that
// consumes it. This base has to stay equal to the "/api/v1" that the fixture appends to the server
// URL, since the golden paths start with it.
const std::string kDatasetBase = "/api/v1";

// Pins how path values and required body members are written. An unset namespace comes out as
// null, an unset required string as "" and a false flag as false, so a required member does not
// disappear from the body.
TEST_F(OperationTableTest, ConfigurationHealthAndIcebergRequests) {
  // Built outside the table because the row's lambda captures it by copy, which lets the row carry
  // its own body when it runs later. The destination names a repository and reference while the
  // source has only a namespace and table, and the expected JSON shows the same split.
  PullIcebergTableJSONRequestBody pull{.Destination = {.Namespace = IcebergNamespaceRef{"a", "b"},
                                                       .ReferenceId = "main",
                                                       .RepositoryId = "r1",
                                                       .Table = "t"},
                                       .Source = {.Namespace = IcebergNamespaceRef{"n"}, .Table = "t"}};
  // Ends in a slash, unlike the prefixes of the dataset tables, so a row appends the catalog
  // directly. With an empty catalog the row adds "/push" and the expected path becomes
  // "/iceberg/remotes//push": the empty segment is kept and not collapsed.
  const std::string i = "POST " + kDatasetBase + "/iceberg/remotes/";
  // A row holds a label, the call, the expected method and target, the content type and the body.
  // The last two are empty strings for the GET rows, which send no body.
  ExpectRequests({
      {"GetConfig", [](auto& c, auto& x) { return Outcome(c.GetConfigWithResponse(x)); },
       "GET " + kDatasetBase + "/config", "", ""},
      {"GetGarbageCollectionConfig",
       [](auto& c, auto& x) { return Outcome(c.GetGarbageCollectionConfigWithResponse(x)); },
       "GET " + kDatasetBase + "/config/garbage-collection", "", ""},
      {"GetStorageConfig", [](auto& c, auto& x) { return Outcome(c.GetStorageConfigWithResponse(x)); },
       "GET " + kDatasetBase + "/config/storage", "", ""},
      {"GetVexmorVersion", [](auto& c, auto& x) { return Outcome(c.GetVexmorVersionWithResponse(x)); },
       "GET " + kDatasetBase + "/config/version", "", ""},
      {"HealthCheck", [](auto& c, auto& x) { return Outcome(c.HealthCheckWithResponse(x)); },
       "GET " + kDatasetBase + "/healthcheck", "", ""},
      {"PullIcebergTable",
       [pull](auto& c, auto& x) { return Outcome(c.PullIcebergTableWithResponse(x, "cat-1", pull)); }, i + "cat-1/pull",
       "application/json",
       R"({"destination":{"namespace":["a","b"],"reference_id":"main","repository_id":"r1","table":"t"},)"
       R"("source":{"namespace":["n"],"table":"t"}})"},
      {"PushIcebergTable to an empty catalog, namespaces never set",
       [](auto& c, auto& x) {
         // Only the two flags are set here. Destination and source stay default-built and still
         // appear in the expected body as whole objects with null and empty members.
         return Outcome(c.PushIcebergTableWithResponse(x, "", {.CreateNamespace = true, .ForceUpdate = false}));
       },
       i + "/push", "application/json",
       R"({"create_namespace":true,"destination":{"namespace":null,"table":""},"force_update":false,)"
       R"("source":{"namespace":null,"reference_id":"","repository_id":"","table":""}})"},
      {"PullIcebergTableWithBody of a catalog with a slash",
       [](auto& c, auto& x) {
         // The WithBody form sends the given bytes under the given content type with no JSON
         // encoding. The slash in "a/b" must not split the segment: it is escaped to %2F, and its
         // percent sign shows up escaped again, giving a%252Fb.
         return Outcome(c.PullIcebergTableWithBodyWithResponse(x, "a/b", "text/plain", apiruntime::BytesBody("raw")));
       },
       i + "a%252Fb/pull", "text/plain", "raw"},
  });
}

// The builders resolve the operation path relative to the server URL, so a trailing slash decides
// whether the last segment survives. These cases need no server, because the requests are built
// but not sent.
TEST(ConfigurationRequests, ABuilderCalledDirectlyReplacesTheLastSegmentOfAServerWithoutSlash) {
  // With no slash at the end, "v1" counts as the last segment and is replaced by "config", leaving
  // /api/config.
  auto direct = NewGetConfigRequest("http://h/api/v1");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->url.String(), "http://h/api/config");
  auto through = NewClient("http://h/api/v1");
  ASSERT_TRUE(through);
  // Same address, but taken from the client's Server field, where "v1" is kept. Code that calls a
  // builder directly should pass this field and not the raw address it was configured with.
  auto req = NewGetConfigRequest((*through)->Server);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url.String(), "http://h/api/v1/config");
  req = NewGetConfigRequest("http://h/api/v1/?x=1#f");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url.String(), "http://h/api/v1/config") << "the server's query and fragment stay behind";
}

// Sets the optional members of a definition so that the create row can show each of them in the
// JSON. The item carries an object locator and no table, and the expected text accordingly has no
// "table" key.
DatasetDefinition FullDefinition() {
  DatasetDefinition def;
  def.Data = std::vector<DatasetDataItem>{{.Namespace = "ns",
                                           .Object = DatasetLocator{.Path = "x/y"},
                                           .Ref = {.Id = "main", .Type = "branch"},
                                           .Repository = "r1",
                                           .Target = "t",
                                           .Type = "object"}};
  def.Description = "d";
  def.FormatVersion = 1;
  // The metadata is optional and starts out empty, so emplace has to create it before Set can add
  // the key.
  def.Metadata.emplace().Set("owner", {"a", "b"});
  return def;
}

// Covers the difference between unset, empty and filled members, and the escaping of ids. A space
// in the id "d 1" ends up as %2520: first %20, then the percent sign as %25.
TEST_F(OperationTableTest, DatasetRequests) {
  const std::string d = kDatasetBase + "/datasets";
  ExpectRequests({
      {"ListDatasets without parameters", [](auto& c, auto& x) { return Outcome(c.ListDatasetsWithResponse(x, {})); },
       "GET " + d, "", ""},
      {"CreateDataset without publish",
       [](auto& c, auto& x) { return Outcome(c.CreateDatasetWithResponse(x, {.Name = "d1"})); }, "POST " + d,
       "application/json", R"({"definition":{"data":null},"name":"d1"})"},
      {"CreateDataset",
       [](auto& c, auto& x) {
         // Counterpart of the row above, where nothing but the name is set: there the required
         // data list is written as null, while description, format version, metadata and publish
         // are left out.
         return Outcome(c.CreateDatasetWithResponse(
             x, {.Definition = FullDefinition(), .Name = "d1", .Publish = DatasetPublish{.Message = "m"}}));
       },
       "POST " + d, "application/json",
       R"({"definition":{"data":[{"namespace":"ns","object":{"path":"x/y"},"ref":{"id":"main","type":"branch"},)"
       R"("repository":"r1","target":"t","type":"object"}],"description":"d","format_version":1,)"
       R"("metadata":{"owner":["a","b"]}},"name":"d1","publish":{"message":"m"}})"},
      {"UpdateDataset with empty metadata",
       [](auto& c, auto& x) {
         // Empty is not the same as unset. An empty vector gives "data":[] where an unset one
         // gives null, and a metadata object without keys gives {} where an unset one drops the
         // member.
         return Outcome(c.UpdateDatasetWithResponse(
             x, "d1",
             {.Definition = {.Data = std::vector<DatasetDataItem>{}, .Metadata = DatasetDefinition_Metadata{}}}));
       },
       "PUT " + d + "/d1", "application/json", R"({"definition":{"data":[],"metadata":{}}})"},
      {"UpdateDatasetWithBody",
       [](auto& c, auto& x) {
         // Shares method and path with the typed update above; only the content type and the
         // payload differ.
         return Outcome(c.UpdateDatasetWithBodyWithResponse(x, "d1", "text/plain", apiruntime::BytesBody("raw")));
       },
       "PUT " + d + "/d1", "text/plain", "raw"},
      {"DeleteDataset", [](auto& c, auto& x) { return Outcome(c.DeleteDatasetWithResponse(x, "d 1")); },
       "DELETE " + d + "/d%25201", "", ""},
      {"GetDataset named metadata", [](auto& c, auto& x) { return Outcome(c.GetDatasetWithResponse(x, "metadata")); },
       "GET " + d + "/metadata", "", ""},
      {"DiffDataset dataset, left, right",
       [](auto& c, auto& x) { return Outcome(c.DiffDatasetWithResponse(x, "d", "a", "b/c")); },
       "GET " + d + "/d/refs/a/diff/b%252Fc", "", ""},
      {"GetDatasetByRef of two dots",
       [](auto& c, auto& x) { return Outcome(c.GetDatasetByRefWithResponse(x, "d", "..")); },
       "GET " + d + "/d/refs/%252E%252E", "", ""},
      {"ListDatasetVersions",
       [](auto& c, auto& x) {
         // Query values are escaped differently from path values: the space in "v 1" becomes a
         // plus sign, giving after=v+1, not %20.
         return Outcome(c.ListDatasetVersionsWithResponse(x, "d", {.After = "v 1", .Amount = 10}));
       },
       "GET " + d + "/d/versions?after=v+1&amount=10", "", ""},
      {"GetDatasetVersion of a dot",
       [](auto& c, auto& x) { return Outcome(c.GetDatasetVersionWithResponse(x, ".", "3")); },
       "GET " + d + "/%252E/versions/3", "", ""},
  });
}

// Pins the rule for optional members and parameters: what is set is sent, even if it is empty,
// zero or false, and what is unset is left out.
TEST_F(OperationTableTest, DatasetMetadataKeyRequests) {
  // Listing the keys produces the same request as GetDataset for a dataset called "metadata", as
  // the dataset table shows. The client does not tell the two apart.
  const std::string k = kDatasetBase + "/datasets/metadata";
  ExpectRequests({
      {"ListDatasetMetadataKeys without parameters",
       [](auto& c, auto& x) { return Outcome(c.ListDatasetMetadataKeysWithResponse(x, {})); }, "GET " + k, "", ""},
      {"ListDatasetMetadataKeys every parameter",
       [](auto& c, auto& x) {
         // An empty After and an Amount of 0 still reach the query because they are set. The
         // parameters come out in alphabetical order, after, amount, prefix, and not in the order
         // they are assigned here.
         return Outcome(c.ListDatasetMetadataKeysWithResponse(x, {.Prefix = "o", .After = "", .Amount = 0}));
       },
       "GET " + k + "?after=&amount=0&prefix=o", "", ""},
      {"CreateDatasetMetadataKey",
       [](auto& c, auto& x) {
         return Outcome(c.CreateDatasetMetadataKeyWithResponse(x, {.Name = "owner", .Type = "string"}));
       },
       "POST " + k, "application/json", R"({"name":"owner","type":"string"})"},
      {"UpdateDatasetMetadataKey set means written",
       [](auto& c, auto& x) {
         // Each optional member holds its emptiest value and is written nonetheless. The next row
         // passes {} and leaves only "type":"", since the type is required and has no unset state.
         return Outcome(c.UpdateDatasetMetadataKeyWithResponse(x, "owner",
                                                               {.AllowMultiple = false,
                                                                .AllowedValues = std::vector<std::string>{},
                                                                .Description = "",
                                                                .Required = false,
                                                                .Type = "string"}));
       },
       "PUT " + k + "/owner", "application/json",
       R"({"allow_multiple":false,"allowed_values":[],"description":"","required":false,"type":"string"})"},
      {"UpdateDatasetMetadataKey unset means left out",
       [](auto& c, auto& x) { return Outcome(c.UpdateDatasetMetadataKeyWithResponse(x, "owner", {})); },
       "PUT " + k + "/owner", "application/json", R"({"type":""})"},
      {"UpdateDatasetMetadataKeyWithBody",
       [](auto& c, auto& x) {
         // The slash in the key name is escaped just as in a catalog name, so "k/1" stays one path
         // segment.
         return Outcome(
             c.UpdateDatasetMetadataKeyWithBodyWithResponse(x, "k/1", "text/plain", apiruntime::BytesBody("raw")));
       },
       "PUT " + k + "/k%252F1", "text/plain", "raw"},
      {"DeleteDatasetMetadataKey",
       [](auto& c, auto& x) { return Outcome(c.DeleteDatasetMetadataKeyWithResponse(x, "owner")); },
       "DELETE " + k + "/owner", "", ""},
      {"GetDatasetMetadataKey",
       [](auto& c, auto& x) { return Outcome(c.GetDatasetMetadataKeyWithResponse(x, "owner")); }, "GET " + k + "/owner",
       "", ""},
  });
}

// Lists, per operation, the statuses that have a declared answer. The sets differ in small ways
// that matter when a row is edited: creates declare 201 and not 200, deletes list no success
// status, and updating a dataset declares 409 while updating a metadata key does not. The health
// check has an empty list.
TEST_F(OperationTableTest, ConfigurationAndDatasetAnswersLandInTheirDeclaredFields) {
  // The arguments are mere fillers such as "d" or {}, because these rows are about the answer and
  // not about the request.
  ExpectDeclaredAnswers({
      {"GetConfig", [](auto& c, auto& x) { return Outcome(c.GetConfigWithResponse(x)); }, {200, 401}, false},
      {"GetGarbageCollectionConfig",
       [](auto& c, auto& x) { return Outcome(c.GetGarbageCollectionConfigWithResponse(x)); },
       {200, 401},
       false},
      {"GetStorageConfig",
       [](auto& c, auto& x) { return Outcome(c.GetStorageConfigWithResponse(x)); },
       {200, 401},
       false},
      {"GetVexmorVersion",
       [](auto& c, auto& x) { return Outcome(c.GetVexmorVersionWithResponse(x)); },
       {200, 401},
       false},
      {"HealthCheck", [](auto& c, auto& x) { return Outcome(c.HealthCheckWithResponse(x)); }, {}, false},
      {"PullIcebergTable",
       [](auto& c, auto& x) { return Outcome(c.PullIcebergTableWithResponse(x, "c", {})); },
       {400, 401, 404, 410}},
      {"PushIcebergTable",
       [](auto& c, auto& x) { return Outcome(c.PushIcebergTableWithResponse(x, "c", {})); },
       {400, 401, 404, 410}},
      {"ListDatasets", [](auto& c, auto& x) { return Outcome(c.ListDatasetsWithResponse(x, {})); }, {200, 401}},
      {"CreateDataset",
       [](auto& c, auto& x) { return Outcome(c.CreateDatasetWithResponse(x, {})); },
       {201, 400, 401, 409}},
      {"DeleteDataset", [](auto& c, auto& x) { return Outcome(c.DeleteDatasetWithResponse(x, "d")); }, {401, 404}},
      {"GetDataset", [](auto& c, auto& x) { return Outcome(c.GetDatasetWithResponse(x, "d")); }, {200, 401, 404}},
      {"UpdateDataset",
       [](auto& c, auto& x) { return Outcome(c.UpdateDatasetWithResponse(x, "d", {})); },
       {200, 400, 401, 404, 409}},
      {"DiffDataset",
       [](auto& c, auto& x) { return Outcome(c.DiffDatasetWithResponse(x, "d", "a", "b")); },
       {200, 401, 404}},
      {"GetDatasetByRef",
       [](auto& c, auto& x) { return Outcome(c.GetDatasetByRefWithResponse(x, "d", "r")); },
       {200, 401, 404}},
      {"ListDatasetVersions",
       [](auto& c, auto& x) { return Outcome(c.ListDatasetVersionsWithResponse(x, "d", {})); },
       {200, 401, 404}},
      {"GetDatasetVersion",
       [](auto& c, auto& x) { return Outcome(c.GetDatasetVersionWithResponse(x, "d", "v")); },
       {200, 401, 404}},
      {"ListDatasetMetadataKeys",
       [](auto& c, auto& x) { return Outcome(c.ListDatasetMetadataKeysWithResponse(x, {})); },
       {200, 401}},
      {"CreateDatasetMetadataKey",
       [](auto& c, auto& x) { return Outcome(c.CreateDatasetMetadataKeyWithResponse(x, {})); },
       {201, 400, 401, 409}},
      {"DeleteDatasetMetadataKey",
       [](auto& c, auto& x) { return Outcome(c.DeleteDatasetMetadataKeyWithResponse(x, "k")); },
       {401}},
      {"GetDatasetMetadataKey",
       [](auto& c, auto& x) { return Outcome(c.GetDatasetMetadataKeyWithResponse(x, "k")); },
       {200, 401, 404}},
      {"UpdateDatasetMetadataKey",
       [](auto& c, auto& x) { return Outcome(c.UpdateDatasetMetadataKeyWithResponse(x, "k", {})); },
       {200, 400, 401, 404}},
  });
}

// Feeds deliberately sparse JSON to show what absent members decode to: optional ones stay unset,
// required ones take their zero value. Each step sets a response and then makes exactly one call.
TEST_F(OperationTableTest, ConfigurationAndDatasetAnswersDecode) {
  // The content type carries a charset parameter, so JSON has to be recognised by media type and
  // not by comparing the whole header.
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json; charset=utf-8"}},
                  R"({"storage_config_list":[{"blockstore_type":"s3","blockstore_namespace_ValidityRegex":"^s3://"}],)"
                  R"("ui_config":{"custom_viewers":[{"name":"v","url":"u","extensions":[".md"]}]}})"});
  auto config = client->GetConfigWithResponse(ctx);
  // Two things have to hold: the call succeeded and the 200 body was decoded. The message asks for
  // the error only when the call failed, as a successful result holds none.
  ASSERT_TRUE(config && config->JSON200) << (config ? "" : config.error().Message());
  EXPECT_FALSE(config->JSON200->StorageConfig);
  // Must stop the test on a mismatch, because front() on an empty vector is undefined.
  ASSERT_EQ(config->JSON200->StorageConfigList.value().size(), 1u);
  const auto& storage = config->JSON200->StorageConfigList->front();
  EXPECT_EQ(storage.BlockstoreNamespaceValidityRegex, "^s3://");
  EXPECT_FALSE(storage.ImportSupport) << "a missing required truth value reads as false";
  EXPECT_EQ(config->JSON200->UiConfig->CustomViewers->front().Extensions, std::vector<std::string>{".md"});

  // An HTTP failure status is not a call error. The result still has a value, with 503 as its
  // status code and the raw body kept as text, although the operation declares no answer for it.
  server.Respond({503, "Service Unavailable", {{"Content-Type", "application/json"}}, R"({"message":"down"})"});
  auto health = client->HealthCheckWithResponse(ctx);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->StatusCode(), 503);
  EXPECT_EQ(health->Body, R"({"message":"down"})");

  // The items of a reported definition carry their own members and the status in one object.
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"id":"d","definition":{"data":[{"repository":"r","ref":{"id":"main","type":"branch"},)"
                  R"("type":"table","target":"t","namespace":"n","table":{"name":"tb"},"status":"ok"}],)"
                  R"("metadata":{"k":["v"]}}})"});
  auto dataset = client->GetDatasetByRefWithResponse(ctx, "d", "main");
  ASSERT_TRUE(dataset && dataset->JSON200) << (dataset ? "" : dataset.error().Message());
  // The creation date is missing from the JSON and required, so it reads as 0, while the optional
  // version and description in the next check stay unset.
  EXPECT_EQ(dataset->JSON200->CreationDate, 0);
  EXPECT_FALSE(dataset->JSON200->Version || dataset->JSON200->Description);
  // A reference into the decoded result, so dataset has to outlive the checks on item.
  const auto& item = dataset->JSON200->Definition->Data.value().at(0);
  EXPECT_EQ(item.Status, "ok");
  EXPECT_EQ(item.DatasetDataItem.Repository, "r");
  EXPECT_EQ(item.DatasetDataItem.Ref.Type, "branch");
  EXPECT_EQ(item.DatasetDataItem.Namespace, "n");
  EXPECT_EQ(item.DatasetDataItem.Table->Name, "tb");
  // The item is of type "table" and only its table member was sent; the object locator stays
  // unset.
  EXPECT_FALSE(item.DatasetDataItem.Object);
  EXPECT_EQ(dataset->JSON200->Definition->Metadata->Get("k"), std::vector<std::string>{"v"});

  // One-sided differences: the data entry has only a left side and the metadata entry only a right
  // side. The missing side must come out unset, not as an empty record.
  server.Respond(
      {200,
       "OK",
       {{"Content-Type", "application/json"}},
       R"({"data":[{"target":"t","type":"changed","left":{"repository":"r"}}],)"
       R"("format_version":{"left":"1","right":"2"},"metadata":[{"key":"k","type":"added","right":["v"]}]})"});
  auto diff = client->DiffDatasetWithResponse(ctx, "d", "a", "b");
  ASSERT_TRUE(diff && diff->JSON200) << (diff ? "" : diff.error().Message());
  // The two sides of a format version difference are strings, whereas a definition holds its
  // format version as a number.
  EXPECT_EQ(diff->JSON200->FormatVersion->Right, "2");
  EXPECT_FALSE(diff->JSON200->Description);
  EXPECT_EQ(diff->JSON200->Data->at(0).Left->Repository, "r");
  EXPECT_FALSE(diff->JSON200->Data->at(0).Right);
  EXPECT_FALSE(diff->JSON200->Metadata->at(0).Left);

  // Only the allowed values are sent, as an empty list. That list must decode as set and empty,
  // which keeps it apart from a member that was missing, while the absent name falls back to "".
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"allowed_values":[]})"});
  auto key = client->GetDatasetMetadataKeyWithResponse(ctx, "k");
  ASSERT_TRUE(key && key->JSON200);
  EXPECT_EQ(key->JSON200->Name, "");
  EXPECT_EQ(key->JSON200->AllowedValues, std::vector<std::string>{});
  EXPECT_FALSE(key->JSON200->AllowMultiple || key->JSON200->Required || key->JSON200->Description);
}

// The encoding side of the flat form decoded above: the item is a nested struct in C++, yet its
// members and the status share one JSON object.
TEST(DatasetRecords, AnItemWithItsStatusWritesOneObject) {
  DatasetDataItemState item{
      .DatasetDataItem = {.Ref = {.Id = "main", .Type = "branch"}, .Repository = "r", .Target = "t", .Type = "table"},
      .Status = "ok"};
  // The status follows the item's members instead of being sorted among them, so it lands after
  // "type". The unset namespace, object and table leave no trace in the text.
  EXPECT_EQ(apiruntime::EncodeBody(item).value(),
            R"({"ref":{"id":"main","type":"branch"},"repository":"r","target":"t","type":"table","status":"ok"})");
}

}  // namespace
}  // namespace vexmor::api::apigen::optables
