#!/usr/bin/python3
"""Finishes a package that wixl has compiled: what wixl cannot express.

    finish_msi.py PACKAGE.msi EXECUTABLE UUID_NAMESPACE UNIX_TIME
    finish_msi.py --codes PACKAGE.msi UUID_NAMESPACE UNIX_TIME

In place, with msitools' msibuild, then in the summary information:
  - the service is vital: a service that cannot be registered fails the
    installation, which is then rolled back;
  - the service's failure actions: restarted 5 s after its first and second
    failure, 60 s after any later one, the count reset after a day, and a
    stop with an error counts as a failure (MsiConfigureServices);
  - the install folder's permissions, explicit and not inherited: SYSTEM and
    Administrators full control, Users read and execute, TrustedInstaller as
    Windows gives it under Program Files;
  - the older product (or another build of this version) is removed after
    InstallInitialize, inside this installation's transaction, so a failed
    installation restores it; a build of the same version replaces it;
  - Add/Remove Programs shows the install folder;
  - the crash dump settings of Windows Error Reporting: the dump folder an
    expandable string (REG_EXPAND_SZ), the key removed on uninstall, and
    the dump folder readable by SYSTEM and Administrators only;
  - the event source's registry key is removed whole on uninstall;
  - the executable's File row carries its version and language (read from
    its version resource), so that the rules for versioned files apply;
  - the product code, a name-based UUID of the package's content (the
    product code itself left out), so that a package that differs in
    anything is another product and replaces the installed one as a major
    upgrade, even of the same version;
  - the package code, a name-based UUID (in another namespace) of the
    finished package's content, and the times of the summary are pinned
    (msi_summary.py).

Prints the product code and the package code, on one line. With --codes,
only the last two steps run, on a finished package changed afterwards.
"""
import os
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import msi_summary  # noqa: E402
import pe_version  # noqa: E402

SERVICE_ROW = "ServiceRegistration"
SERVICE_NAME = "VeltrinHelperService"
COMPONENT = "ServiceExecutable"
EXE_FILE_ROW = "ServiceExe"
INSTALL_FOLDER = "InstallFolder"
DUMP_COMPONENT = "CrashDumps"
DUMP_FOLDER = "CrashDumpFolder"
DUMP_FOLDER_VALUE = "DumpFolder"
DUMP_KEY_ROW = "CrashDumpsKeyRemoved"
REGISTRY_ROOT_HKLM = 2
UPGRADE_ACTION_PROPERTY = "WIX_UPGRADE_DETECTED"
EVENT_SOURCE_KEY = r"SYSTEM\CurrentControlSet\Services\EventLog\Application\VeltrinHelperService"
# The product code while the content it is made from is read.
PLACEHOLDER_PRODUCT_CODE = "{00000000-0000-0000-0000-000000000000}"

ERROR_CONTROL_NORMAL = 1
ERROR_CONTROL_VITAL = 0x8000
UPGRADE_MIGRATE_FEATURES = 0x1
UPGRADE_VERSION_MAX_INCLUSIVE = 0x200
CONFIG_EVENT_INSTALL_AND_REINSTALL = 1 | 4
SERVICE_CONFIG_FAILURE_ACTIONS_FLAG = 4
SC_ACTION_RESTART = 1
CUSTOM_ACTION_SET_PROPERTY = 51
# After InstallInitialize (1500) and before anything is removed or installed.
REMOVE_EXISTING_PRODUCTS_SEQUENCE = 1501
SET_INSTALL_LOCATION_SEQUENCE = 1001  # after CostFinalize (1000)
CONFIGURE_SERVICES_SEQUENCE = 5850  # after InstallServices, before StartServices

FAILURE_DELAYS_MS = (5_000, 5_000, 60_000)
FAILURE_RESET_SECONDS = 24 * 60 * 60
TRUSTED_INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
# Protected (P): nothing inherited from the parent, wherever that is.
FOLDER_SDDL = ("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)"
               "(A;CI;FA;;;%s)" % TRUSTED_INSTALLER)
# Dumps hold the memory of a LocalSystem process: no one else reads them.
DUMP_FOLDER_SDDL = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"

# Tables wixl does not write, as msibuild imports them: names, column
# types, the table's name and its keys, then the rows.
NEW_TABLES = {
    "MsiServiceConfig": (
        ["MsiServiceConfig", "Name", "Event", "ConfigType", "Argument", "Component_"],
        ["s72", "s255", "i2", "i4", "S255", "s72"],
        [["FailureActionsFlag", SERVICE_NAME, CONFIG_EVENT_INSTALL_AND_REINSTALL,
          SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, "1", COMPONENT]]),
    "MsiServiceConfigFailureActions": (
        ["MsiServiceConfigFailureActions", "Name", "Event", "ResetPeriod", "RebootMessage",
         "Command", "Actions", "DelayActions", "Component_"],
        ["s72", "s255", "i2", "I4", "L255", "S255", "S255", "S255", "s72"],
        [["RestartOnFailure", SERVICE_NAME, CONFIG_EVENT_INSTALL_AND_REINSTALL, FAILURE_RESET_SECONDS,
          "", "", "[~]".join(str(SC_ACTION_RESTART) for _ in FAILURE_DELAYS_MS),
          "[~]".join(str(delay) for delay in FAILURE_DELAYS_MS), COMPONENT]]),
    "MsiLockPermissionsEx": (
        ["MsiLockPermissionsEx", "LockObject", "Table", "SDDL", "Condition"],
        ["s72", "s72", "s32", "s255", "S255"],
        [["InstallFolderPermissions", INSTALL_FOLDER, "CreateFolder", FOLDER_SDDL, ""],
         ["CrashDumpFolderPermissions", DUMP_FOLDER, "CreateFolder", DUMP_FOLDER_SDDL, ""]]),
}


def idt(name, columns, types, rows):
    lines = ["\t".join(columns), "\t".join(types), "\t".join([name, columns[0]])]
    lines += ["\t".join(str(value) for value in row) for row in rows]
    return "\r\n".join(lines) + "\r\n"


def run(*args):
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def exported_rows(package, table):
    """The rows of TABLE as msiinfo exports them, each a list of fields."""
    lines = run("msiinfo", "export", package, table).splitlines()
    return [line.split("\t") for line in lines[3:]]


def only_row(package, table, key_column, key):
    rows = [row for row in exported_rows(package, table) if row[key_column] == key]
    if len(rows) != 1:
        raise SystemExit(f"{package}: {len(rows)} {table} rows {key}, not one")
    return rows[0]


def finish_tables(package, executable):
    # What wixl wrote, checked before it is changed.
    service = only_row(package, "ServiceInstall", 0, SERVICE_ROW)
    if int(service[5]) != ERROR_CONTROL_NORMAL:
        raise SystemExit(f"{package}: ServiceInstall ErrorControl {service[5]}, not normal")
    upgrade_code, version_min, version_max, language_list, attributes, remove, _ = only_row(
        package, "Upgrade", 6, UPGRADE_ACTION_PROPERTY)
    if version_min or language_list or remove or int(attributes) != UPGRADE_MIGRATE_FEATURES:
        raise SystemExit(f"{package}: the Upgrade row is not the one wixl writes for MajorUpgrade")
    only_row(package, "CreateFolder", 0, INSTALL_FOLDER)
    only_row(package, "CreateFolder", 0, DUMP_FOLDER)
    dump_folder = [row for row in exported_rows(package, "Registry")
                   if row[3] == DUMP_FOLDER_VALUE and row[5] == DUMP_COMPONENT]
    if len(dump_folder) != 1 or dump_folder[0][4].startswith("#"):
        raise SystemExit(f"{package}: the Registry row of {DUMP_FOLDER_VALUE} is not the plain string wixl writes")
    dump_row, _, dump_key, _, dump_folder_value, _ = dump_folder[0]
    for name in ("EventMessageFile", "TypesSupported"):
        only_row(package, "Registry", 3, name)

    with open(executable, "rb") as file:
        version, language = pe_version.version_and_language(file.read())
    queries = [
        f"UPDATE `ServiceInstall` SET `ErrorControl` = {ERROR_CONTROL_NORMAL | ERROR_CONTROL_VITAL}"
        f" WHERE `ServiceInstall` = '{SERVICE_ROW}'",
        f"UPDATE `InstallExecuteSequence` SET `Sequence` = {REMOVE_EXISTING_PRODUCTS_SEQUENCE}"
        " WHERE `Action` = 'RemoveExistingProducts'",
        # Attributes is part of the Upgrade table's key: the row is replaced.
        f"DELETE FROM `Upgrade` WHERE `ActionProperty` = '{UPGRADE_ACTION_PROPERTY}'",
        "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`)"
        f" VALUES ('{upgrade_code}', '{version_max}',"
        f" {UPGRADE_MIGRATE_FEATURES | UPGRADE_VERSION_MAX_INCLUSIVE}, '{UPGRADE_ACTION_PROPERTY}')",
        f"UPDATE `File` SET `Version` = '{version}', `Language` = '{language}' WHERE `File` = '{EXE_FILE_ROW}'",
        # A hash is for unversioned files only.
        f"DELETE FROM `MsiFileHash` WHERE `File_` = '{EXE_FILE_ROW}'",
        "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`)"
        f" VALUES ('SetInstallLocation', {CUSTOM_ACTION_SET_PROPERTY}, 'ARPINSTALLLOCATION', '[{INSTALL_FOLDER}]')",
        "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`)"
        f" VALUES ('SetInstallLocation', {SET_INSTALL_LOCATION_SEQUENCE})",
        "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`)"
        f" VALUES ('MsiConfigureServices', 'VersionNT >= 600', {CONFIGURE_SERVICES_SEQUENCE})",
        # "#%": an expandable string, expanded when Windows reads it.
        f"UPDATE `Registry` SET `Value` = '#%{dump_folder_value}' WHERE `Registry` = '{dump_row}'",
        # Name "-", no value: the key goes when the component is removed.
        "INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`)"
        f" VALUES ('{DUMP_KEY_ROW}', {REGISTRY_ROOT_HKLM}, '{dump_key}', '-', '{DUMP_COMPONENT}')",
        # Name "-": the key and everything in it go when the component does.
        "INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`)"
        f" VALUES ('EventSourceKey', {REGISTRY_ROOT_HKLM}, '{EVENT_SOURCE_KEY}', '-', '{COMPONENT}')",
    ]
    with tempfile.TemporaryDirectory() as folder:
        imports = []
        for name, (columns, types, rows) in NEW_TABLES.items():
            path = os.path.join(folder, name + ".idt")
            with open(path, "w", encoding="ascii", newline="") as file:
                file.write(idt(name, columns, types, rows))
            imports += ["-i", path]
        args = ["msibuild", package]
        for query in queries:
            args += ["-q", query]
        run(*args, *imports)


def set_product_code(package, code):
    run("msibuild", package, "-q", f"UPDATE `Property` SET `Value` = '{code}' WHERE `Property` = 'ProductCode'")


def assign_codes(package, namespace, unix_time):
    """Writes the product code and the package code made from the content;
    returns both."""
    only_row(package, "Property", 0, "ProductCode")
    set_product_code(package, PLACEHOLDER_PRODUCT_CODE)
    product_namespace = uuid.uuid5(uuid.UUID(namespace), "product codes")
    product_code = str(uuid.uuid5(product_namespace, "product " + msi_summary.content_digest(package))).upper()
    set_product_code(package, "{" + product_code + "}")
    package_code = str(uuid.uuid5(uuid.UUID(namespace), "package " + msi_summary.content_digest(package))).upper()
    msi_summary.pin(package, package_code, unix_time)
    return product_code, package_code


def finish(package, executable, namespace, unix_time):
    finish_tables(package, executable)
    return assign_codes(package, namespace, unix_time)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--codes":
        print(*assign_codes(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    elif len(sys.argv) == 5:
        print(*finish(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])))
    else:
        raise SystemExit("usage: finish_msi.py PACKAGE.msi EXECUTABLE UUID_NAMESPACE UNIX_TIME\n"
                         "       finish_msi.py --codes PACKAGE.msi UUID_NAMESPACE UNIX_TIME")
