-- Finding and reading the table descriptors of a repository: YAML files, by convention under
-- "_vexmor_tables/".
local pathlib = require("path")
local strings = require("strings")
local yaml = require("encoding/yaml")
local utils = require("vexmor/catalogexport/internal")

local VEXMOR_TABLES_BASE = "_vexmor_tables/"
local PAGE_SIZE = 30

-- A descriptor is an object ending with ".yaml" with no hidden level below the descriptor
-- directory.
local function is_table_descriptor(entry)
    if entry.path_type ~= "object" or type(entry.path) ~= "string" then
        return false
    end
    local path = entry.path
    if strings.has_prefix(path, VEXMOR_TABLES_BASE) then
        path = path:sub(#VEXMOR_TABLES_BASE + 1)
    end
    return not pathlib.is_hidden(path, "/", "_") and strings.has_suffix(path, ".yaml")
end

local function list_table_descriptor_entries(client, repo_id, commit_id)
    local entries = {}
    for page in utils.vexmor_object_pager(client, repo_id, commit_id, "", VEXMOR_TABLES_BASE, "", PAGE_SIZE) do
        for _, entry in ipairs(page) do
            if is_table_descriptor(entry) then
                entries[#entries + 1] = {physical_address = entry.physical_address, path = entry.path}
            end
        end
    end
    return entries
end

local function get_table_descriptor(client, repo_id, ref, logical_path)
    local code, content = client.get_object(repo_id, ref, logical_path)
    if code ~= 200 then
        error("could not fetch data file: HTTP " .. tostring(code) .. " path: " .. tostring(logical_path))
    end
    local descriptor = yaml.unmarshal(content)
    -- An empty file, a scalar or a list has no keys to read.
    local meta = getmetatable(descriptor)
    if type(descriptor) ~= "table" or (type(meta) == "table" and meta._is_array) then
        error("invalid table descriptor: " .. tostring(logical_path) .. " is not a YAML mapping")
    end
    if descriptor.partition_columns == nil then
        descriptor.partition_columns = array({})
    end
    return descriptor
end

return {
    VEXMOR_TABLES_BASE = VEXMOR_TABLES_BASE,
    list_table_descriptor_entries = list_table_descriptor_entries,
    get_table_descriptor = get_table_descriptor,
}
