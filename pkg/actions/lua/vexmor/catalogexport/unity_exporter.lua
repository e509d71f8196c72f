-- Registers exported Delta tables as external tables of a Databricks Unity Catalog: each in the
-- catalog its descriptor names, under a schema named after the event's branch.
local strings = require("strings")
local pathlib = require("path")
local vexmor = require("vexmor")
local extractor = require("vexmor/catalogexport/table_extractor")

local function register_tables(action, table_descriptors_path, delta_table_details, databricks_client, warehouse_id)
    local repo = action.repository_id
    local commit_id = action.commit_id
    if commit_id == nil or commit_id == "" then
        error("missing commit id")
    end
    -- A tag event has no branch: the schema call then refuses its missing argument.
    local branch_id = action.branch_id
    if branch_id == "" then
        branch_id = nil
    end
    local response = {}
    for table_name_yaml, table_details in pairs(delta_table_details) do
        local descriptor_name = table_name_yaml
        if not strings.has_suffix(descriptor_name, ".yaml") then
            descriptor_name = descriptor_name .. ".yaml"
        end
        local table_src_path = pathlib.join("/", table_descriptors_path, descriptor_name)
        local descriptor = extractor.get_table_descriptor(vexmor, repo, commit_id, table_src_path)
        local table_name = descriptor.name
        if not table_name then
            error("table name is required to proceed with unity catalog export")
        end
        if descriptor.type ~= "delta" then
            error("unity exporter supports only table descriptors of type 'delta'. registration failed for table " ..
                tostring(table_name))
        end
        local catalog = descriptor.catalog
        if not catalog then
            error("catalog name is required to proceed with unity catalog export")
        end
        local schema = databricks_client.create_schema(branch_id, catalog, true)
        response[table_name_yaml] = databricks_client.register_external_table(table_name, table_details.path,
            warehouse_id, catalog, schema, table_details.metadata)
    end
    return response
end

return {
    register_tables = register_tables,
}
