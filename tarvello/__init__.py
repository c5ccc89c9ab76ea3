"""tarvello: a data-pipeline workbench.

A host program describes a pipeline in XML; tarvello turns it into a
generated Kedro project, runs it, retypes columns, collects statistics and
offers a library of table operations.  Every module of the package is a
native extension module; this initializer only names the package.
"""
