/* Registration and run dispatch for the procedures of the plug-in shell. */
#include "plugin/procedure_shell.h"

/* Handed to the host by address; must outlive the run entry. */
static GParam return_values[1];

void shell_query(const ShellProcedure *procedure) {
    gimp_install_procedure(procedure->name, procedure->blurb, procedure->help,
                           "The Vesk developers", "The Vesk developers", "2026",
                           procedure->menu_path, "RGB", PROC_PLUG_IN, procedure->n_params, 0,
                           procedure->params, NULL);
}

/* A stored record of another size is not ours to read: it is left alone. */
static void load_settings(const ShellProcedure *procedure, ScanArgs *record) {
    if (gimp_get_data_size(procedure->name) == procedure->record_size)
        gimp_get_data(procedure->name, record);
}

static GStatusType run_noninteractive(const ShellProcedure *procedure, ScanArgs *record,
                                      int nparams, const GParam *params) {
    if (nparams != procedure->n_params)
        return STATUS_CALLING_ERROR;
    record->mode = params[SCAN_PARAM_MODE].data.d_int32;
    record->action = params[SCAN_PARAM_ACTION].data.d_int32;
    record->new_layerp = params[SCAN_PARAM_NEW_LAYERP].data.d_int32;
    if (procedure->take_params != NULL)
        procedure->take_params(record, params);
    if (!procedure->valid(record))
        return STATUS_CALLING_ERROR;
    return procedure->pass(record) == -1 ? STATUS_EXECUTION_ERROR : STATUS_SUCCESS;
}

static GStatusType run_by_mode(const ShellProcedure *procedure, ScanArgs *record, int nparams,
                               const GParam *params) {
    GStatusType status = STATUS_SUCCESS;
    switch (params[SCAN_PARAM_RUN_MODE].data.d_int32) {
    case RUN_INTERACTIVE:
        procedure->or_defaults(record);
        if (procedure->dialog(record) == -1)
            status = STATUS_EXECUTION_ERROR;
        gimp_set_data(procedure->name, record, procedure->record_size);
        break;
    case RUN_NONINTERACTIVE: status = run_noninteractive(procedure, record, nparams, params); break;
    case RUN_WITH_LAST_VALS:
        procedure->or_defaults(record);
        if (procedure->pass(record) == -1)
            status = STATUS_EXECUTION_ERROR;
        break;
    default: break; /* nothing to do, and so nothing failed */
    }
    return status;
}

void shell_run(const ShellProcedure *procedure, ScanArgs *record, int nparams, const GParam *params,
               int *nreturn_vals, GParam **return_vals) {
    *nreturn_vals = 1;
    *return_vals = return_values;
    return_values[0].type = PARAM_STATUS;
    /* Without run mode, image and drawable there is nothing to dispatch on. */
    if (nparams <= SCAN_PARAM_DRAWABLE || params == NULL) {
        return_values[0].data.d_status = STATUS_CALLING_ERROR;
        return;
    }

    procedure->unstored(record);
    load_settings(procedure, record);
    record->image = params[SCAN_PARAM_IMAGE].data.d_image;
    record->drawable = params[SCAN_PARAM_DRAWABLE].data.d_drawable;
    return_values[0].data.d_status = run_by_mode(procedure, record, nparams, params);
}
