-- Writes the symlink manifests of a Hive-style table: per partition, a "symlink.txt" listing the
-- physical addresses of its data files, under the event's export prefix.
local extractor = require("vexmor/catalogexport/table_extractor")
local hive = require("vexmor/catalogexport/hive")
local utils = require("vexmor/catalogexport/internal")
local pathlib = require("path")
local strings = require("strings")
local vexmor = require("vexmor")

-- An iterator of manifest records {key_suffix, data}, key_suffix relative to the export prefix.
local function export_it(vexmor_client, repo_id, commit_id, table_src_path, options)
    local opts = options or {}
    local descriptor = extractor.get_table_descriptor(vexmor_client, repo_id, commit_id, table_src_path)
    if descriptor.type ~= "hive" then
        error("table " .. descriptor.type .. " in path " .. table_src_path .. " not supported")
    end
    local base_path = descriptor.path
    -- Without a path the whole repository would be listed as the table.
    if type(base_path) ~= "string" or base_path == "" then
        error("table path is required to proceed with symlink export: " .. table_src_path)
    end
    local name = utils.check_export_path("table name", descriptor.name, true)
    if opts.debug then
        print(string.format("%s table `vexmor://%s/%s/%s`", descriptor.type, repo_id, utils.short_digest(commit_id),
            base_path))
    end
    local cols = descriptor.partition_columns
    local pager = hive.extract_partition_pager(vexmor_client, repo_id, commit_id, base_path, cols)
    local function next_manifest()
        local part_key, entries = pager()
        if part_key == nil then
            return nil
        end
        -- A partitioned table without a single partition has no manifest to write.
        if #cols > 0 and part_key == "" then
            return next_manifest()
        end
        local lines = {}
        for i, entry in ipairs(entries) do
            lines[i] = entry.physical_address .. "\n"
        end
        local key_suffix
        if #cols == 0 then
            key_suffix = name .. "/symlink.txt"
        else
            if not opts.skip_trim_obj_base_path then
                part_key = strings.replace(part_key, base_path .. "/", "", 1)
            end
            key_suffix = pathlib.join("/", name, part_key, "symlink.txt")
        end
        -- Object paths are the repository's to choose: a ".." level in one must not move a manifest.
        utils.check_export_path("manifest key", key_suffix, true)
        return {key_suffix = key_suffix, data = table.concat(lines)}
    end
    return next_manifest
end

local function export_s3(s3_client, table_src_path, action_info, options)
    local opts = options or {}
    local repo_id = action_info.repository_id
    local commit_id = action_info.commit_id
    local base = opts.export_base_uri or action_info.storage_namespace
    local location = utils.parse_storage_uri(utils.get_storage_uri_prefix(base, commit_id, action_info))
    local put_object = opts.writer or s3_client.put_object
    for symlink in export_it(vexmor, repo_id, commit_id, table_src_path, opts) do
        local key = pathlib.join("/", location.key, symlink.key_suffix)
        if opts.debug then
            print("S3 writing bucket: " .. location.bucket .. " key: " .. key)
        end
        put_object(location.bucket, key, symlink.data)
    end
    return {location = location}
end

return {
    export_s3 = export_s3,
}
