-- Registers a Hive-style table of the event's commit as an external table of an AWS Glue Data
-- Catalog, located where the symlink exporter writes its manifests. The caller's base table input
-- states the data format; this module fills in the name, columns, partition keys and location.
local pathlib = require("path")
local json = require("encoding/json")
local vexmor = require("vexmor")
local extractor = require("vexmor/catalogexport/table_extractor")
local utils = require("vexmor/catalogexport/internal")
require("vexmor/catalogexport/symlink_exporter")

local types_mapping = {integer = "int"}

local function get_full_table_name(descriptor, action_info)
    local ref = utils.ref_from_branch_or_tag(action_info)
    return string.format("%s_%s_%s_%s", descriptor.name, action_info.repository_id, ref,
        utils.short_digest(action_info.commit_id))
end

local function hive_col_to_glue(col)
    return {
        Name = col.name,
        Type = types_mapping[col.type] or col.type,
        Comment = col.comment,
        Parameters = col.parameters,
    }
end

local function hive_partitions_to_glue_input(descriptor)
    local col_by_name = {}
    for _, col in ipairs(descriptor.schema.fields or {}) do
        col_by_name[col.name] = col
    end
    local partitions = {}
    for _, part_key in ipairs(descriptor.partition_columns) do
        local col = col_by_name[part_key]
        if col == nil then
            error(string.format("partition name `%s` not found in table `%s`", part_key, tostring(descriptor.name)))
        end
        partitions[#partitions + 1] = hive_col_to_glue(col)
    end
    return partitions
end

local function hive_columns_to_glue_input(descriptor)
    local is_partition = {}
    for _, part_key in ipairs(descriptor.partition_columns) do
        is_partition[part_key] = true
    end
    local columns = {}
    for _, col in ipairs(descriptor.schema.fields or {}) do
        if not is_partition[col.name] then
            columns[#columns + 1] = hive_col_to_glue(col)
        end
    end
    return columns
end

-- The directory under which the symlink exporter, given the same base, writes the manifests.
local function get_table_location(base, commit_id, descriptor, action_info)
    return utils.export_table_location(utils.get_storage_uri_prefix(base, commit_id, action_info), descriptor.name)
end

local function build_glue_create_table_input(base_input, descriptor, location, columns, partitions, action_info, options)
    local input = utils.deepcopy(base_input)
    local opts = options or {}
    input.Name = opts.table_name or get_full_table_name(descriptor, action_info)
    input.PartitionKeys = array(partitions)
    input.TableType = "EXTERNAL_TABLE"
    input.StorageDescriptor.Columns = array(columns)
    input.StorageDescriptor.Location = location
    return input
end

local function export_glue(glue, db, table_src_path, create_table_input, action_info, options)
    local opts = options or {}
    local commit_id = action_info.commit_id
    local descriptor = extractor.get_table_descriptor(vexmor, action_info.repository_id, commit_id, table_src_path)
    local base = opts.export_base_uri or action_info.storage_namespace
    local location = get_table_location(base, commit_id, descriptor, action_info)
    local columns, partitions
    if descriptor.type == "hive" then
        partitions = hive_partitions_to_glue_input(descriptor)
        columns = hive_columns_to_glue_input(descriptor)
    else
        error("table " .. descriptor.type .. " in path " .. table_src_path .. " not supported")
    end
    if opts.create_db_input ~= nil then
        glue.create_database(db, {error_on_already_exists = false, create_db_input = opts.create_db_input})
        if opts.debug then
            print("success creating / verifying glue database")
        end
    end
    local table_input = build_glue_create_table_input(create_table_input, descriptor, location, columns, partitions,
        action_info, opts)
    local json_input = json.marshal(table_input)
    if opts.debug then
        print("Creating Glue Table - input:", json_input)
    end
    glue.create_table(db, json_input)
    return {table_input = table_input}
end

return {
    get_full_table_name = get_full_table_name,
    export_glue = export_glue,
}
