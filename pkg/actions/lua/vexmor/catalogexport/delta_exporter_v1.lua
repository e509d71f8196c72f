-- The Delta log exporter under the name scripts used before it had a second implementation.
return require("vexmor/catalogexport/delta_exporter")
