// The command-line help that follows the usage table; "{app}" stands for the application name.
#pragma once

namespace qv {

inline constexpr char CLI_HELP_TEXT[] = R"(
Cli mode:
  <path> is <cloud_path> or <local_path>
  <cloud_path> = 'qvfs:///My Computers/...'
  <local_path> = '/home/qj' or 'file:///home/qj' or 'C:\users' or 'C:/users' or 'file:///C:/user'

Cli common format:
{app} cli <cmd> [options] [arguments]

Directory listing:
{app} cli ls [options] <path>
  -v  include versions
  -a  include archives
  -A  include versions and archives
  -t  for specified point in time
  -r  recursive directories

Copy object:
{app} cli cp [options] <source_path> <target_path>
  -r  recursive directories
  -vN get N-th file version from current when source_path is cloud_path
  -t  for specified point-in-time
  -p  show progress

Rename object:
{app} cli ren <source_path> <new_name>

Remove object (creating archived copy by default):
{app} cli rm [options] <path>
  -p  purge
  -t  move to trash

Object statistics:
{app} cli stat [options] <path>
  -t  for specified point-in-time
  -v)"
                                        "\t"
                                        R"(Show versions

Drive usage:
{app} cli df

File space usage. Recursive for directories
{app} cli du [options] <path>
  -s  display only a total

Create new directory:
{app} cli mkdir [options] <path>
  -f  force create. When file with same name exist it will be archived.

Create shared link:
{app} cli share [options] <path>
  -p  password

Run all pending jobs scan and exit:
{app} cli scan

Self test:
{app} cli selftest

Unit test:
{app} cli unittest

cloudfs URL handler:
{app} cli cloudfs [-t <reenntrant_token>] <cloudfs URL> <target path>

Encrypt password:
{app} cli encpwd <password>

Calculate hash of stdin stream:
{app} cli hash <hash_name>
  <hash_name> - OpenSSL supported hashes: md5, sha1, sha256

Print device information and exit:
{app} cli getdeviceinfo)";

} // namespace qv
