<%@ page session="false" contentType="text/plain; charset=UTF-8" %>order ${receipt.order}: ${receipt.line}
